import { Lock, Sparkles } from "lucide-react";
import { Link } from "react-router-dom";
import { useTranslation } from "react-i18next";
import { useAuth } from "../auth/AuthProvider";

export type GatePageKey = "team" | "audit";

const primaryButton =
  "inline-flex h-9 items-center justify-center rounded-sm bg-brand px-4 text-sm font-medium text-brand-ink transition-opacity duration-snap hover:opacity-90";

/** The sign-in card in front of pages that need an account, or their coming-soon card. */
export function AuthGate({ pageKey }: { pageKey: GatePageKey }) {
  const { t } = useTranslation();
  const { status, isConfigured } = useAuth();
  const key = (suffix: string) => `auth_gate.${pageKey}${suffix}`;

  let body;
  if (status === "loading") {
    body = (
      <div data-testid="auth-gate-loading" aria-busy="true" className="flex flex-col items-center gap-3">
        <span className="block h-12 w-12 animate-pulse rounded-full bg-bg-3" />
        <span className="block h-3 w-48 animate-pulse rounded-pill bg-bg-3" />
        <span className="block h-2.5 w-64 animate-pulse rounded-pill bg-bg-3" />
      </div>
    );
  } else if (status === "authenticated") {
    body = (
      <div data-testid="auth-gate-coming" className="flex flex-col items-center gap-3 text-center">
        <span className="flex h-12 w-12 items-center justify-center rounded-full bg-state-selected text-brand">
          <Sparkles size={22} aria-hidden="true" />
        </span>
        <h2 className="text-lg font-semibold text-fg">{t(key("_coming_title"))}</h2>
        <p className="text-sm text-fg-2">{t(key("_coming_body"))}</p>
        <p className="text-xs text-fg-3">{t(key("_coming_phase"))}</p>
      </div>
    );
  } else {
    body = (
      <div data-testid="auth-gate-signin" className="flex flex-col items-center gap-3 text-center">
        <span className="flex h-12 w-12 items-center justify-center rounded-full bg-bg-3 text-fg-2">
          <Lock size={22} aria-hidden="true" />
        </span>
        <h2 className="text-lg font-semibold text-fg">{t(key("_title"))}</h2>
        <p className="text-sm text-fg-2">{t(key("_body"))}</p>
        <div className="mt-2">
          {isConfigured ? (
            <Link to="/login" className={primaryButton}>
              {t("auth_gate.login_cta")}
            </Link>
          ) : (
            <button
              type="button"
              disabled
              title={t("user_menu.login_disabled_hint")}
              className={`${primaryButton} cursor-not-allowed opacity-50`}
            >
              {t("auth_gate.login_cta")}
            </button>
          )}
        </div>
      </div>
    );
  }

  return (
    <div className="mx-auto my-16 w-full max-w-[448px] rounded-lg border border-line bg-bg-2 p-8 shadow-e1">{body}</div>
  );
}
