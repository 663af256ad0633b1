import { ClipboardList, Bookmark, House, Settings, Users, type LucideIcon } from "lucide-react";
import { Link, useLocation } from "react-router-dom";
import { useTranslation } from "react-i18next";
import { PRODUCT_NAME } from "../config";
import { AppMark } from "./AppMark";
import { UserMenu } from "./UserMenu";

export interface NavItem {
  to: string;
  icon: LucideIcon;
  labelKey: string;
}

export const NAV_ITEMS: readonly NavItem[] = [
  { to: "/connections", icon: House, labelKey: "nav.connections" },
  { to: "/saved", icon: Bookmark, labelKey: "nav.saved" },
  { to: "/team", icon: Users, labelKey: "nav.team" },
  { to: "/audit", icon: ClipboardList, labelKey: "nav.audit" },
  { to: "/settings", icon: Settings, labelKey: "nav.settings" },
];

/** A link is current when the path is its target or lies below it; the query does not count. */
export function isNavCurrent(pathname: string, to: string): boolean {
  return pathname === to || pathname.startsWith(`${to}/`);
}

export function Sidebar() {
  const { t } = useTranslation();
  const { pathname } = useLocation();
  return (
    <aside className="flex h-full w-[224px] shrink-0 flex-col border-r border-line bg-bg-2">
      <div className="flex h-14 shrink-0 items-center gap-2 border-b border-line px-4 text-fg">
        <AppMark size={24} />
        <span className="font-serif text-xl leading-none">{PRODUCT_NAME}</span>
      </div>
      <nav aria-label={t("nav.aria_label")} className="flex-1 overflow-y-auto px-2 py-3">
        <ul className="flex flex-col gap-0.5">
          {NAV_ITEMS.map((item) => {
            const current = isNavCurrent(pathname, item.to);
            const Icon = item.icon;
            return (
              <li key={item.to}>
                <Link
                  to={item.to}
                  aria-current={current ? "page" : undefined}
                  className={
                    "flex h-9 items-center gap-2.5 rounded-sm px-2.5 text-sm font-medium transition-colors duration-snap " +
                    (current ? "bg-state-selected text-fg" : "text-fg-2 hover:bg-state-hover-strong hover:text-fg")
                  }
                >
                  <Icon size={16} aria-hidden="true" />
                  <span>{t(item.labelKey)}</span>
                </Link>
              </li>
            );
          })}
        </ul>
      </nav>
      <div className="border-t border-line p-1.5">
        <UserMenu />
      </div>
    </aside>
  );
}
