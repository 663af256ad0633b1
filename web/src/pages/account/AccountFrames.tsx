// The sign-up, password-reset and e-mail verification pages.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { Link, useNavigate, useSearchParams } from "react-router-dom";
import { useTranslation } from "react-i18next";
import type { TFunction } from "i18next";
import type { EmailOtpType } from "@supabase/supabase-js";
import { useAuth } from "../../auth/AuthProvider";
import { NOT_CONFIGURED_ERROR, errorText } from "../../auth/client";
import { PRIVACY_URL } from "../../config";
import { AuthCard, AuthField, AuthInput, AuthSubmitButton, EmailField, ErrorNotice, SuccessNotice, WarningNotice } from "./AuthKit";

const link = "font-medium text-brand underline-offset-2 hover:underline";

/** How long the page stays on the done card after a new password was saved. */
export const SET_PASSWORD_DONE_MS = 1500;

/** A friendlier text for the sign-up errors people run into. */
export function signUpErrorText(t: TFunction, error: string): string {
  const lower = error.toLowerCase();
  if (lower.includes("already registered") || lower.includes("already been registered")) {
    return t("auth.error.email_already_registered");
  }
  if (lower.includes("password should be at least") || lower.includes("weak password")) return t("auth.error.weak_password");
  if (error === NOT_CONFIGURED_ERROR) return t("auth.not_configured_hint");
  return error;
}

function shownError(t: TFunction, error: string): string {
  return error === NOT_CONFIGURED_ERROR ? t("auth.not_configured_hint") : error;
}

/** Whether the sign-up form may be sent. */
export function canSignUp(f: { busy: boolean; configured: boolean; consent: boolean; name: string; email: string; password: string }) {
  return !f.busy && f.configured && f.consent && f.name.trim().length >= 2 && f.email.includes("@") && f.password.length >= 8;
}

function NotConfigured() {
  const { t } = useTranslation();
  const { isConfigured } = useAuth();
  return isConfigured ? null : <WarningNotice message={t("auth.not_configured_hint")} />;
}

/** The error an account link brought along in the route's "error" parameter, as plain text. */
function LinkError() {
  const [params] = useSearchParams();
  const error = params.get("error");
  return error ? <ErrorNotice message={error} /> : null;
}

function useLeaveWhenSignedIn() {
  const navigate = useNavigate();
  const { status } = useAuth();
  useEffect(() => {
    if (status === "authenticated") navigate("/connections", { replace: true });
  }, [status, navigate]);
}

export function RegisterPage() {
  const { t } = useTranslation();
  const { isConfigured, signUp } = useAuth();
  useLeaveWhenSignedIn();
  const [name, setName] = useState("");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [consent, setConsent] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [sent, setSent] = useState(false);

  const enabled = canSignUp({ busy, configured: isConfigured, consent, name, email, password });
  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (!enabled) return;
    setError(null);
    setBusy(true);
    const result = await signUp(email.trim(), password, name.trim());
    setBusy(false);
    if (result.error) setError(signUpErrorText(t, result.error));
    else setSent(true);
  };

  if (sent) {
    return (
      <AuthCard title={t("auth.register.check_email_title")} subtitle={t("auth.register.check_email_subtitle", { email })}>
        <SuccessNotice message={t("auth.register.check_email_hint")} />
        <Link to="/login" className={`self-start text-sm ${link}`}>
          {t("auth.register.back_to_login")}
        </Link>
      </AuthCard>
    );
  }

  const locked = busy || !isConfigured;
  return (
    <AuthCard
      title={t("auth.register.title")}
      subtitle={t("auth.register.subtitle")}
      footer={
        <>
          {t("auth.register.has_account")}{" "}
          <Link to="/login" className={link}>
            {t("auth.register.login_cta")}
          </Link>
        </>
      }
    >
      <form className="flex flex-col gap-4" onSubmit={submit} noValidate>
        <NotConfigured />
        {error ? <ErrorNotice message={error} /> : null}
        <AuthField label={t("auth.display_name_label")} htmlFor="register-name" hint={t("auth.display_name_hint")}>
          <AuthInput
            id="register-name"
            value={name}
            onChange={setName}
            placeholder="Ada Lovelace"
            autoComplete="name"
            required
            autoFocus
            disabled={locked}
          />
        </AuthField>
        <EmailField id="register-email" value={email} onChange={setEmail} disabled={locked} />
        <AuthField label={t("auth.password_label")} htmlFor="register-password" hint={t("auth.password_hint")}>
          <AuthInput
            id="register-password"
            type="password"
            value={password}
            onChange={setPassword}
            autoComplete="new-password"
            required
            disabled={locked}
          />
        </AuthField>
        <label className="flex items-start gap-2 text-sm text-fg-2">
          <input
            id="register-consent"
            type="checkbox"
            checked={consent}
            disabled={locked}
            onChange={(e) => setConsent(e.target.checked)}
            className="mt-0.5 h-4 w-4 accent-[var(--brand)]"
          />
          <span>
            {t("auth.register.kvkk_prefix")}{" "}
            <a href={PRIVACY_URL} target="_blank" rel="noopener noreferrer" className={link}>
              {t("auth.register.kvkk_link")}
            </a>{" "}
            {t("auth.register.kvkk_suffix")}
          </span>
        </label>
        <AuthSubmitButton type="submit" busy={busy} disabled={!enabled}>
          {t("auth.register.submit")}
        </AuthSubmitButton>
      </form>
    </AuthCard>
  );
}

export function ResetPage() {
  const [params] = useSearchParams();
  const { status } = useAuth();
  const withToken = params.has("token") || params.has("token_hash");
  return withToken || status === "authenticated" ? <SetPasswordForm /> : <ResetRequestForm />;
}

function ResetRequestForm() {
  const { t } = useTranslation();
  const { isConfigured, resetPassword } = useAuth();
  const [email, setEmail] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [sent, setSent] = useState(false);

  const back = (
    <Link to="/login" className={link}>
      {t("auth.reset.back_to_login")}
    </Link>
  );

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (busy || !email) return;
    setError(null);
    setBusy(true);
    const result = await resetPassword(email.trim());
    setBusy(false);
    if (result.error) setError(shownError(t, result.error));
    else setSent(true);
  };

  if (sent) {
    return (
      <AuthCard title={t("auth.reset.sent_title")} subtitle={t("auth.reset.sent_subtitle", { email })}>
        <SuccessNotice message={t("auth.reset.sent_hint")} />
        <div className="text-sm">{back}</div>
      </AuthCard>
    );
  }
  const locked = busy || !isConfigured;
  return (
    <AuthCard title={t("auth.reset.request_title")} subtitle={t("auth.reset.request_subtitle")} footer={back}>
      <form className="flex flex-col gap-4" onSubmit={submit} noValidate>
        <LinkError />
        <NotConfigured />
        {error ? <ErrorNotice message={error} /> : null}
        <EmailField id="reset-email" value={email} onChange={setEmail} disabled={locked} autoFocus />
        <AuthSubmitButton type="submit" busy={busy} disabled={!isConfigured}>
          {t("auth.reset.request_submit")}
        </AuthSubmitButton>
      </form>
    </AuthCard>
  );
}

function SetPasswordForm() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { client, isConfigured } = useAuth();
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState(false);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  useEffect(() => {
    if (!done) return;
    const timer = setTimeout(() => navigate("/connections", { replace: true }), SET_PASSWORD_DONE_MS);
    return () => clearTimeout(timer);
  }, [done, navigate]);

  const mismatch = password !== "" && confirm !== "" && password !== confirm;
  const enabled = !busy && password.length >= 8 && password === confirm;

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (!enabled) return;
    if (!client) {
      setError(t("auth.not_configured_hint"));
      return;
    }
    setError(null);
    setBusy(true);
    let failure: string | null;
    try {
      const { error: err } = await client.auth.updateUser({ password });
      failure = errorText(err);
    } catch (err) {
      failure = errorText(err) ?? "Unknown error";
    }
    if (!alive.current) return;
    setBusy(false);
    if (failure) setError(failure);
    else setDone(true);
  };

  return (
    <AuthCard title={t("auth.reset.set_title")} subtitle={t("auth.reset.set_subtitle")}>
      {done ? (
        <SuccessNotice message={t("auth.reset.set_done")} />
      ) : (
        <form className="flex flex-col gap-4" onSubmit={submit} noValidate>
          <LinkError />
          <NotConfigured />
          {error ? <ErrorNotice message={error} /> : null}
          <AuthField label={t("auth.password_label")} htmlFor="set-password" hint={t("auth.password_hint")}>
            <AuthInput
              id="set-password"
              type="password"
              value={password}
              onChange={setPassword}
              autoComplete="new-password"
              autoFocus
              disabled={busy || !isConfigured}
            />
          </AuthField>
          <AuthField label={t("auth.reset.confirm_label")} htmlFor="set-password-confirm">
            <AuthInput
              id="set-password-confirm"
              type="password"
              value={confirm}
              onChange={setConfirm}
              autoComplete="new-password"
              disabled={busy || !isConfigured}
            />
          </AuthField>
          {mismatch ? <p className="text-sm text-err">{t("auth.reset.mismatch")}</p> : null}
          <AuthSubmitButton type="submit" busy={busy} disabled={!enabled}>
            {t("auth.reset.set_submit")}
          </AuthSubmitButton>
        </form>
      )}
    </AuthCard>
  );
}

type VerifyState = { kind: "verifying" } | { kind: "success" } | { kind: "error"; text: string };

export function VerifyPage() {
  const { t } = useTranslation();
  const [params] = useSearchParams();
  const { client, status } = useAuth();
  const [state, setState] = useState<VerifyState>({ kind: "verifying" });
  const query = params.toString();

  useEffect(() => {
    let current = true;
    const q = new URLSearchParams(query);
    const finish = (next: VerifyState) => {
      if (current) setState(next);
    };
    setState({ kind: "verifying" });
    void (async () => {
      if (!client) return finish({ kind: "error", text: NOT_CONFIGURED_ERROR });
      const linkError = q.get("error");
      if (linkError !== null) return finish({ kind: "error", text: linkError });
      const token = q.get("token") ?? q.get("token_hash");
      const type = (q.get("type") ?? "signup") as EmailOtpType;
      try {
        if (!token) {
          const { data } = await client.auth.getSession();
          return finish(data.session ? { kind: "success" } : { kind: "error", text: t("auth.verify.missing_token") });
        }
        const { error } = await client.auth.verifyOtp({ token_hash: token, type });
        finish(error ? { kind: "error", text: errorText(error) ?? "Unknown error" } : { kind: "success" });
      } catch (err) {
        finish({ kind: "error", text: errorText(err) ?? "Unknown error" });
      }
    })();
    return () => {
      current = false;
    };
    // the texts are read once per query; a language change does not verify again
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [client, query]);

  if (state.kind === "success" || status === "authenticated") {
    return (
      <AuthCard title={t("auth.verify.title_success")}>
        <SuccessNotice message={t("auth.verify.body_success")} />
        <AuthSubmitButton
          onClick={() => {
            window.location.hash = "#/connections";
          }}
        >
          {t("auth.verify.continue")}
        </AuthSubmitButton>
      </AuthCard>
    );
  }
  if (state.kind === "error") {
    return (
      <AuthCard title={t("auth.verify.title_error")}>
        <ErrorNotice
          message={
            state.text === NOT_CONFIGURED_ERROR
              ? t("auth.not_configured_hint")
              : t("auth.verify.body_error", { detail: state.text, interpolation: { escapeValue: false } })
          }
        />
        <Link to="/register" className={`self-start text-sm ${link}`}>
          {t("auth.verify.try_register_again")}
        </Link>
      </AuthCard>
    );
  }
  return <AuthCard title={t("auth.verify.title_verifying")} subtitle={t("auth.verify.body_verifying")} />;
}
