import { Bookmark } from "lucide-react";
import { useTranslation } from "react-i18next";
import { isDesktop } from "../bridge";

export function SavedDevicesPage() {
  const { t } = useTranslation();
  return (
    <div className="p-8">
      <header className="mb-6">
        <h1 className="flex items-center gap-2 text-2xl font-semibold text-fg">
          <Bookmark size={20} aria-hidden="true" />
          {t("saved_devices.page_title")}
        </h1>
        <p className="mt-1 max-w-[672px] text-sm text-fg-2">{t("saved_devices.page_subtitle")}</p>
        {!isDesktop() ? <p className="mt-2 text-sm text-[oklch(0.6_0.11_75)]">{t("saved_devices.desktop_required_hint")}</p> : null}
      </header>
      <section>
        <h2 className="mb-3 text-sm font-semibold uppercase tracking-wide text-fg-3">
          {t("saved_devices.list_section_title")}
        </h2>
        <div className="rounded-lg border border-line bg-bg-2 p-8 text-center">
          <p className="font-medium text-fg">{t("saved_devices.empty_title")}</p>
          <p className="mt-1 text-sm text-fg-2">{t("saved_devices.empty_hint")}</p>
        </div>
      </section>
    </div>
  );
}
