// The signed-in account, or the way to sign in.
import { useState } from "react";
import { Link, useNavigate } from "react-router-dom";
import { useTranslation } from "react-i18next";
import { useAuth } from "../../auth/AuthProvider";
import { initialsOf } from "../../layout/initials";
import { SectionHeader, StubHint, buttonClass } from "./kit";

export function AccountTab() {
  const { t } = useTranslation();
  const { status, user, isConfigured } = useAuth();
  if (status !== "authenticated" || !user) {
    return (
      <>
        <SectionHeader title={t("settings.v2.account_title")} subtitle={t("settings.v2.account_body")} />
        {isConfigured ? (
          <Link to="/login" className={buttonClass.brand}>
            {t("auth_gate.login_cta")}
          </Link>
        ) : (
          <>
            <button type="button" className={buttonClass.brand} disabled>
              {t("auth_gate.login_cta")}
            </button>
            <StubHint text={t("settings.v2.account_stub_hint")} />
          </>
        )}
      </>
    );
  }

  return <SignedIn key={user.id} />;
}

function SignedIn() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { user, signOut, updateProfile } = useAuth();
  const current = user?.displayName ?? "";
  // The field follows the stored name (which can arrive after the tab, with the profile) until
  // the user types.
  const [typed, setTyped] = useState<string | null>(null);
  const name = typed ?? current;
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);

  const trimmed = name.trim();
  const save = async () => {
    if (!trimmed || trimmed === current) return;
    setError(null);
    setSaved(false);
    setSaving(true);
    const result = await updateProfile({ displayName: trimmed });
    setSaving(false);
    if (result.error) setError(result.error);
    else {
      setTyped(null);
      setSaved(true);
    }
  };

  return (
    <>
      <SectionHeader title={t("settings.v2.account_title_authed")} subtitle={t("settings.v2.account_body_authed")} />
      <div className="mb-5 flex items-center gap-3">
        <span
          aria-hidden="true"
          className="flex h-12 w-12 items-center justify-center rounded-full bg-brand text-md font-semibold text-brand-ink"
        >
          {initialsOf(current)}
        </span>
        <div className="min-w-0">
          <p data-testid="account-name" className="truncate text-md font-medium text-fg">
            {current}
          </p>
          <p data-testid="account-email" className="truncate text-sm text-fg-2">
            {user?.email}
          </p>
        </div>
      </div>
      <label htmlFor="account-display-name" className="text-[11px] font-medium uppercase tracking-[0.08em] text-fg-2">
        {t("auth.display_name_label")}
      </label>
      <div className="mt-1.5 flex gap-2">
        <input
          id="account-display-name"
          value={name}
          onChange={(e) => setTyped(e.target.value)}
          className="h-9 flex-1 rounded-sm border border-line-2 bg-bg px-3 text-sm text-fg focus:shadow-focus"
        />
        <button
          type="button"
          className={buttonClass.brand}
          disabled={saving || !trimmed || trimmed === current}
          onClick={() => void save()}
        >
          {t("settings.v2.account_save")}
        </button>
      </div>
      {error ? (
        <p role="alert" className="mt-1.5 text-sm text-err">
          {error}
        </p>
      ) : saved ? (
        <p role="status" className="mt-1.5 text-sm text-ok">
          {t("settings.v2.account_saved")}
        </p>
      ) : null}

      <h3 className="mb-2 mt-6 text-sm font-semibold text-fg">{t("settings.v2.account_security_section")}</h3>
      <div className="flex flex-wrap gap-2">
        <button type="button" className={buttonClass.plain} disabled title={t("settings.v2.account_security_stub_hint")}>
          {t("settings.v2.account_change_email")}
        </button>
        <button type="button" className={buttonClass.plain} disabled title={t("settings.v2.account_security_stub_hint")}>
          {t("settings.v2.account_change_password")}
        </button>
      </div>
      <StubHint text={t("settings.v2.account_security_stub_hint")} />

      <div className="mt-6">
        <button
          type="button"
          className={buttonClass.danger}
          onClick={async () => {
            await signOut();
            navigate("/connections");
          }}
        >
          {t("user_menu.sign_out")}
        </button>
      </div>
    </>
  );
}
