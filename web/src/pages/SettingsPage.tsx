import { useTranslation } from "react-i18next";
import { PageHeader } from "../layout/PageHeader";

export function SettingsPage() {
  const { t } = useTranslation();
  return (
    <div className="p-8">
      <PageHeader title={t("settings.v2.title")} subtitle={t("settings.v2.subtitle")} />
    </div>
  );
}
