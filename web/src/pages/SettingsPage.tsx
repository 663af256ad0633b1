// The settings page frame: tab navigation in the address, and one panel at a time. A panel
// is created when its tab is chosen and discarded with it, so no state survives a tab change.
import { useEffect, type ReactNode } from "react";
import {
  ChevronRight,
  Folder,
  Gauge,
  Globe,
  KeyRound,
  Keyboard,
  Mic,
  MonitorCog,
  Palette,
  Server,
  Settings2,
  Shield,
  Trash2,
  User,
  type LucideIcon,
} from "lucide-react";
import { useSearchParams } from "react-router-dom";
import { useTranslation } from "react-i18next";
import { PageHeader } from "../layout/PageHeader";
import { useSettings, type UiSettings } from "../shared";
import { AccountTab } from "./settings/AccountTab";
import { SettingsCard } from "./settings/kit";
import {
  AdvancedTab,
  AudioTab,
  DangerTab,
  LanguageTab,
  PrivacyTab,
  RecordingsTab,
  ShortcutsTab,
  ThemeTab,
  VideoTab,
} from "./settings/OtherTabs";
import { QualityTab } from "./settings/QualityTab";
import { SecurityTab } from "./settings/SecurityTab";
import { ServiceTab } from "./settings/ServiceTab";

export { SectionHeader, SettingsCard, StubHint } from "./settings/kit";

export type SettingsTabId =
  | "account"
  | "security"
  | "service"
  | "language"
  | "theme"
  | "video"
  | "quality"
  | "audio"
  | "recordings"
  | "shortcuts"
  | "privacy"
  | "advanced"
  | "danger";

export const SETTINGS_TABS: ReadonlyArray<{ id: SettingsTabId; icon: LucideIcon; labelKey: string }> = [
  { id: "account", icon: User, labelKey: "settings.v2.account_tab" },
  { id: "security", icon: KeyRound, labelKey: "settings.v2.security_tab" },
  { id: "service", icon: Server, labelKey: "settings.v2.service_tab" },
  { id: "language", icon: Globe, labelKey: "settings.v2.language_tab" },
  { id: "theme", icon: Palette, labelKey: "settings.v2.theme_tab" },
  { id: "video", icon: MonitorCog, labelKey: "settings.v2.video_tab" },
  { id: "quality", icon: Gauge, labelKey: "settings.v2.quality_tab" },
  { id: "audio", icon: Mic, labelKey: "settings.v2.audio_tab" },
  { id: "recordings", icon: Folder, labelKey: "settings.v2.recordings_tab" },
  { id: "shortcuts", icon: Keyboard, labelKey: "settings.v2.shortcuts_tab" },
  { id: "privacy", icon: Shield, labelKey: "settings.v2.privacy_tab" },
  { id: "advanced", icon: Settings2, labelKey: "settings.v2.advanced_tab" },
  { id: "danger", icon: Trash2, labelKey: "settings.v2.danger_tab" },
];

const DEFAULT_TAB: SettingsTabId = "language";

export function currentTab(param: string | null): SettingsTabId {
  return SETTINGS_TABS.some((t) => t.id === param) ? (param as SettingsTabId) : DEFAULT_TAB;
}

function renderPanel(tab: SettingsTabId, s: UiSettings, update: (p: Partial<UiSettings>) => void): ReactNode {
  switch (tab) {
    case "account":
      return <AccountTab />;
    case "security":
      return <SecurityTab />;
    case "service":
      return <ServiceTab />;
    case "language":
      return <LanguageTab value={s.locale} onChange={(locale) => update({ locale })} />;
    case "theme":
      return <ThemeTab value={s.theme} onChange={(theme) => update({ theme })} />;
    case "video":
      return <VideoTab value={s.scaleMode} onChange={(scaleMode) => update({ scaleMode })} />;
    case "quality":
      return <QualityTab showStats={s.showStats} onChange={(showStats) => update({ showStats })} />;
    case "audio":
      return <AudioTab />;
    case "recordings":
      return <RecordingsTab />;
    case "shortcuts":
      return <ShortcutsTab />;
    case "privacy":
      return <PrivacyTab value={s.analyticsOptIn} onChange={(analyticsOptIn) => update({ analyticsOptIn })} />;
    case "advanced":
      return <AdvancedTab />;
    case "danger":
      return <DangerTab />;
  }
}

export function SettingsPage() {
  const { t } = useTranslation();
  const [params, setParams] = useSearchParams();
  const [settings, update] = useSettings();
  const tab = currentTab(params.get("tab"));
  const hasTab = params.has("tab");

  useEffect(() => {
    if (!hasTab) {
      const next = new URLSearchParams(params);
      next.set("tab", tab);
      setParams(next, { replace: true });
    }
  }, [hasTab, params, setParams, tab]);

  const select = (id: SettingsTabId) => {
    const next = new URLSearchParams(params);
    next.set("tab", id);
    setParams(next, { replace: true });
  };

  const panel = renderPanel(tab, settings, update);

  return (
    <div className="p-8">
      <PageHeader title={t("settings.v2.title")} subtitle={t("settings.v2.subtitle")} />
      <div className="grid grid-cols-[220px_1fr] gap-6">
        <nav className="self-start">
          <ul aria-label={t("settings.v2.nav_aria")} data-testid="settings-nav" className="sticky top-0 flex flex-col gap-0.5">
            {SETTINGS_TABS.map((item) => {
              const current = item.id === tab;
              const Icon = item.icon;
              return (
                <li key={item.id}>
                  <button
                    type="button"
                    aria-current={current ? "page" : undefined}
                    data-tab={item.id}
                    onClick={() => select(item.id)}
                    className={
                      "flex h-9 w-full items-center gap-2.5 rounded-sm px-2.5 text-left text-sm transition-colors duration-snap " +
                      (current ? "bg-state-selected font-medium text-fg" : "text-fg-2 hover:bg-state-hover-strong hover:text-fg")
                    }
                  >
                    <Icon size={16} aria-hidden="true" />
                    <span className="flex-1">{t(item.labelKey)}</span>
                    {current ? <ChevronRight size={14} aria-hidden="true" /> : null}
                  </button>
                </li>
              );
            })}
          </ul>
        </nav>
        <SettingsCard key={tab}>{panel}</SettingsCard>
      </div>
    </div>
  );
}
