import { useEffect, useState, type FormEvent } from "react";
import { Link, useNavigate } from "react-router-dom";
import { useTranslation } from "react-i18next";
import type { TFunction } from "i18next";
import { useAuth } from "../../auth/AuthProvider";
import { NOT_CONFIGURED_ERROR } from "../../auth/client";
import { AuthCard, AuthField, AuthInput, AuthSubmitButton, EmailField, ErrorNotice, WarningNotice } from "./AuthKit";

/** A friendlier text for the sign-in errors people run into. */
export function loginErrorText(t: TFunction, error: string): string {
  const lower = error.toLowerCase();
  if (lower.includes("invalid login")) return t("auth.error.invalid_login");
  if (lower.includes("email not confirmed")) return t("auth.error.email_not_confirmed");
  if (error === NOT_CONFIGURED_ERROR) return t("auth.not_configured_hint");
  return error;
}

const link = "font-medium text-brand underline-offset-2 hover:underline";

export function LoginPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { status, isConfigured, signIn } = useAuth();
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (status === "authenticated") navigate("/connections", { replace: true });
  }, [status, navigate]);

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (busy || !email || !password) return;
    setError(null);
    setBusy(true);
    const result = await signIn(email.trim(), password);
    setBusy(false);
    if (result.error) setError(loginErrorText(t, result.error));
  };

  const locked = busy || !isConfigured;
  return (
    <AuthCard
      title={t("auth.login.title")}
      subtitle={t("auth.login.subtitle")}
      footer={
        <>
          {t("auth.login.no_account")}{" "}
          <Link to="/register" className={link}>
            {t("auth.login.register_cta")}
          </Link>
        </>
      }
    >
      <form className="flex flex-col gap-4" onSubmit={submit} noValidate>
        {!isConfigured ? <WarningNotice message={t("auth.not_configured_hint")} /> : null}
        {error ? <ErrorNotice message={error} /> : null}
        <EmailField id="login-email" value={email} onChange={setEmail} disabled={locked} autoFocus />
        <AuthField label={t("auth.password_label")} htmlFor="login-password">
          <AuthInput
            id="login-password"
            type="password"
            value={password}
            onChange={setPassword}
            autoComplete="current-password"
            required
            disabled={locked}
          />
        </AuthField>
        <Link to="/reset" className={`self-start text-sm ${link}`}>
          {t("auth.login.forgot_password")}
        </Link>
        <AuthSubmitButton type="submit" busy={busy} disabled={!isConfigured}>
          {t("auth.login.submit")}
        </AuthSubmitButton>
      </form>
    </AuthCard>
  );
}
