// The settings page frame: tab navigation in the address, and the panels. The
// language and theme tabs are here; the other panels arrive with their features.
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
import { useSettings, type Locale, type ThemeSetting } from "../shared";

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

export function SettingsCard({ children }: { children: ReactNode }) {
  return <div className="max-w-[42rem] self-start rounded-lg border border-line bg-bg-2 p-6 shadow-e1">{children}</div>;
}

export function SectionHeader({ title, subtitle }: { title: string; subtitle?: string }) {
  return (
    <div className="mb-4">
      <h2 className="text-[18px] font-semibold leading-6 text-fg">{title}</h2>
      {subtitle ? <p className="mt-1 text-[13px] leading-[18px] text-fg-2">{subtitle}</p> : null}
    </div>
  );
}

function LanguageTab({ value, onChange }: { value: Locale; onChange: (l: Locale) => void }) {
  const { t } = useTranslation();
  return (
    <>
      <SectionHeader title={t("settings.language_section")} />
      <select
        aria-label={t("settings.language_section")}
        value={value}
        onChange={(e) => onChange(e.target.value as Locale)}
        className="h-10 w-64 rounded-sm border border-line-2 bg-bg px-3 text-md text-fg focus:shadow-focus"
      >
        <option value="tr">{t("settings.language_tr")}</option>
        <option value="en">{t("settings.language_en")}</option>
      </select>
    </>
  );
}

const THEME_CHOICES: ReadonlyArray<{ id: ThemeSetting; label: string; desc: string }> = [
  { id: "system", label: "settings.v2.theme_system", desc: "settings.v2.theme_system_desc" },
  { id: "light", label: "settings.v2.theme_light", desc: "settings.v2.theme_light_desc" },
  { id: "dark", label: "settings.v2.theme_dark", desc: "settings.v2.theme_dark_desc" },
];

function ThemeTab({ value, onChange }: { value: ThemeSetting; onChange: (t: ThemeSetting) => void }) {
  const { t } = useTranslation();
  return (
    <>
      <SectionHeader title={t("settings.v2.theme_title")} subtitle={t("settings.v2.theme_subtitle")} />
      <div className="grid grid-cols-1 gap-3 sm:grid-cols-3">
        {THEME_CHOICES.map((choice) => {
          const pressed = value === choice.id;
          return (
            <button
              key={choice.id}
              type="button"
              aria-pressed={pressed}
              onClick={() => onChange(choice.id)}
              className={
                "flex flex-col items-start gap-1 rounded-md border p-3 text-left transition-colors duration-snap " +
                (pressed ? "border-brand bg-state-selected" : "border-line-2 hover:bg-state-hover-strong")
              }
            >
              <span className="text-sm font-medium text-fg">{t(choice.label)}</span>
              <span className="text-xs text-fg-2">{t(choice.desc)}</span>
            </button>
          );
        })}
      </div>
    </>
  );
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

  const active = SETTINGS_TABS.find((x) => x.id === tab)!;
  let panel: ReactNode;
  if (tab === "language") panel = <LanguageTab value={settings.locale} onChange={(locale) => update({ locale })} />;
  else if (tab === "theme") panel = <ThemeTab value={settings.theme} onChange={(theme) => update({ theme })} />;
  else panel = <SectionHeader title={t(active.labelKey)} />;

  return (
    <div className="p-8">
      <PageHeader title={t("settings.v2.title")} subtitle={t("settings.v2.subtitle")} />
      <div className="grid grid-cols-[220px_1fr] gap-6">
        <nav className="self-start">
          <ul aria-label={t("settings.v2.nav_aria")} className="sticky top-0 flex flex-col gap-0.5">
            {SETTINGS_TABS.map((item) => {
              const current = item.id === tab;
              const Icon = item.icon;
              return (
                <li key={item.id}>
                  <button
                    type="button"
                    aria-current={current ? "page" : undefined}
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
        <SettingsCard>{panel}</SettingsCard>
      </div>
    </div>
  );
}
