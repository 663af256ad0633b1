import { useEffect, useRef, useState, type ReactNode } from "react";
import { ChevronDown, ChevronUp, LogOut, UserCircle, UserCog, type LucideIcon } from "lucide-react";
import { useNavigate } from "react-router-dom";
import { useTranslation } from "react-i18next";
import { useAuth } from "../auth/AuthProvider";
import { initialsOf } from "./initials";

export interface UserMenuItemProps {
  icon: LucideIcon;
  label: string;
  onClick: () => void;
  destructive?: boolean;
}

export function UserMenuItem({ icon: Icon, label, onClick, destructive }: UserMenuItemProps) {
  return (
    <button
      type="button"
      role="menuitem"
      onClick={onClick}
      className={
        "flex w-full items-center gap-2 rounded-xs px-2.5 py-2 text-left text-sm transition-colors duration-snap " +
        (destructive ? "text-err hover:bg-[oklch(0.6_0.17_28_/_0.1)]" : "text-fg hover:bg-state-hover-strong")
      }
    >
      <Icon size={16} aria-hidden="true" />
      <span>{label}</span>
    </button>
  );
}

function Pulse({ className }: { className: string }) {
  return <span className={`block animate-pulse rounded-pill bg-bg-3 ${className}`} />;
}

export function UserMenu() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { status, user, isConfigured, signOut } = useAuth();
  const [open, setOpen] = useState(false);
  const block = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onPointer = (e: MouseEvent) => {
      if (block.current && !block.current.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setOpen(false);
    };
    document.addEventListener("mousedown", onPointer);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onPointer);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);

  if (status === "loading") {
    return (
      <div className="flex items-center gap-2.5 px-2 py-1.5" data-testid="user-menu-loading" aria-busy="true">
        <span className="block h-8 w-8 shrink-0 animate-pulse rounded-full bg-bg-3" />
        <span className="flex flex-1 flex-col gap-1.5">
          <Pulse className="h-2.5 w-24" />
          <Pulse className="h-2 w-16" />
        </span>
      </div>
    );
  }

  if (status === "authenticated" && user) {
    const onSignOut = async () => {
      setOpen(false);
      const { error } = await signOut();
      if (error) console.warn("[vorlan] sign out error:", error);
      navigate("/connections");
    };
    return (
      <div ref={block} className="relative">
        {open ? (
          <div
            role="menu"
            className="absolute bottom-full left-0 right-0 z-popover mb-1 rounded-md border border-line bg-bg p-1 shadow-e4"
          >
            <UserMenuItem
              icon={UserCog}
              label={t("user_menu.account_item")}
              onClick={() => {
                setOpen(false);
                navigate("/settings?tab=account");
              }}
            />
            <div role="separator" className="my-1 h-px bg-line" />
            <UserMenuItem icon={LogOut} label={t("user_menu.sign_out")} onClick={onSignOut} destructive />
          </div>
        ) : null}
        <button
          type="button"
          aria-haspopup="menu"
          aria-expanded={open}
          onClick={() => setOpen((o) => !o)}
          className="flex w-full items-center gap-2.5 rounded-sm px-2 py-1.5 text-left transition-colors duration-snap hover:bg-state-hover-strong"
        >
          <span className="flex h-8 w-8 shrink-0 items-center justify-center rounded-full bg-brand text-xs font-semibold text-brand-ink">
            {initialsOf(user.displayName)}
          </span>
          <span className="flex min-w-0 flex-1 flex-col">
            <span className="truncate text-sm font-medium text-fg" data-testid="user-menu-name">
              {user.displayName}
            </span>
            <span className="truncate text-[11px] leading-[14px] text-fg-3">{user.email}</span>
          </span>
          {open ? (
            <ChevronUp size={16} className="shrink-0 text-fg-3" aria-hidden="true" />
          ) : (
            <ChevronDown size={16} className="shrink-0 text-fg-3" aria-hidden="true" />
          )}
        </button>
      </div>
    );
  }

  return (
    <AnonymousButton disabled={!isConfigured} onClick={() => navigate("/login")} hint={t("user_menu.login_disabled_hint")}>
      <span className="flex h-8 w-8 shrink-0 items-center justify-center rounded-full bg-bg-3 text-fg-2">
        <UserCircle size={18} aria-hidden="true" />
      </span>
      <span className="flex min-w-0 flex-1 flex-col">
        <span className="truncate text-sm font-medium text-fg">{t("user_menu.anonymous")}</span>
        <span className="truncate text-[11px] leading-[14px] text-fg-3">{t("user_menu.login_cta")}</span>
      </span>
    </AnonymousButton>
  );
}

function AnonymousButton({
  disabled,
  onClick,
  hint,
  children,
}: {
  disabled: boolean;
  onClick: () => void;
  hint: string;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      data-testid="user-menu-anonymous"
      disabled={disabled}
      title={disabled ? hint : undefined}
      onClick={onClick}
      className={
        "flex w-full items-center gap-2.5 rounded-sm px-2 py-1.5 text-left transition-colors duration-snap " +
        (disabled ? "cursor-not-allowed opacity-50" : "hover:bg-state-hover-strong")
      }
    >
      {children}
    </button>
  );
}
