// The sign-up, password-reset and e-mail verification pages. They show their card
// here; their forms arrive with the account pages.
import { Link, useSearchParams } from "react-router-dom";
import { useTranslation } from "react-i18next";
import { useAuth } from "../../auth/AuthProvider";
import { AuthCard, ErrorNotice, WarningNotice } from "./AuthKit";

const link = "font-medium text-brand underline-offset-2 hover:underline";

function NotConfigured() {
  const { t } = useTranslation();
  const { isConfigured } = useAuth();
  return isConfigured ? null : <WarningNotice message={t("auth.not_configured_hint")} />;
}

/** The error an account link brought along in the route's "error" parameter. */
function LinkError() {
  const [params] = useSearchParams();
  const error = params.get("error");
  return error ? <ErrorNotice message={error} /> : null;
}

export function RegisterPage() {
  const { t } = useTranslation();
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
      <NotConfigured />
    </AuthCard>
  );
}

export function ResetPage() {
  const { t } = useTranslation();
  return (
    <AuthCard
      title={t("auth.reset.request_title")}
      subtitle={t("auth.reset.request_subtitle")}
      footer={
        <Link to="/login" className={link}>
          {t("auth.reset.back_to_login")}
        </Link>
      }
    >
      <LinkError />
      <NotConfigured />
    </AuthCard>
  );
}

export function VerifyPage() {
  const { t } = useTranslation();
  return (
    <AuthCard title={t("auth.verify.title_verifying")} subtitle={t("auth.verify.body_verifying")}>
      <LinkError />
      <NotConfigured />
    </AuthCard>
  );
}
