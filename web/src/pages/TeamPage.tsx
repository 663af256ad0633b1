import { useTranslation } from "react-i18next";
import { AuthGate } from "../layout/AuthGate";
import { PageHeader } from "../layout/PageHeader";

export function TeamPage() {
  const { t } = useTranslation();
  return (
    <div className="p-8">
      <PageHeader title={t("pages.team.title")} />
      <AuthGate pageKey="team" />
    </div>
  );
}

export function AuditPage() {
  const { t } = useTranslation();
  return (
    <div className="p-8">
      <PageHeader title={t("pages.audit.title")} />
      <AuthGate pageKey="audit" />
    </div>
  );
}
