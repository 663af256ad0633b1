// The display tabs that edit the interface settings, and the housekeeping tabs.
import { useState } from "react";
import { AlertTriangle } from "lucide-react";
import { useTranslation } from "react-i18next";
import { clearHistory, isDemoPeersEnabled, setDemoPeersEnabled } from "../../history";
import { resetOnboarded } from "../../onboarding";
import type { Locale, ScaleMode, ThemeSetting } from "../../shared";
import { Select } from "../../shared/Select";
import { Checkbox, ChoiceButton, SectionHeader, Separator, StubHint, buttonClass } from "./kit";

export function LanguageTab({ value, onChange }: { value: Locale; onChange: (l: Locale) => void }) {
  const { t } = useTranslation();
  return (
    <>
      <SectionHeader title={t("settings.language_section")} />
      <Select<Locale>
        ariaLabel={t("settings.language_section")}
        value={value}
        onChange={onChange}
        options={[
          { value: "tr", label: t("settings.language_tr") },
          { value: "en", label: t("settings.language_en") },
        ]}
        className="w-64 text-md"
        testId="language-select"
      />
    </>
  );
}

const THEME_CHOICES: ReadonlyArray<{ id: ThemeSetting; label: string; desc: string }> = [
  { id: "system", label: "settings.v2.theme_system", desc: "settings.v2.theme_system_desc" },
  { id: "light", label: "settings.v2.theme_light", desc: "settings.v2.theme_light_desc" },
  { id: "dark", label: "settings.v2.theme_dark", desc: "settings.v2.theme_dark_desc" },
];

const SCALE_CHOICES: ReadonlyArray<{ id: ScaleMode; label: string; desc: string }> = [
  { id: "fit", label: "settings.scale_fit", desc: "settings.scale_fit_desc" },
  { id: "fill", label: "settings.scale_fill", desc: "settings.scale_fill_desc" },
  { id: "actual", label: "settings.scale_actual", desc: "settings.scale_actual_desc" },
];

function Choices<T extends string>({
  choices,
  value,
  onChange,
}: {
  choices: ReadonlyArray<{ id: T; label: string; desc: string }>;
  value: T;
  onChange: (v: T) => void;
}) {
  const { t } = useTranslation();
  return (
    <div className="grid grid-cols-1 gap-3 sm:grid-cols-3">
      {choices.map((c) => (
        <ChoiceButton key={c.id} pressed={value === c.id} onClick={() => onChange(c.id)} label={t(c.label)} desc={t(c.desc)} />
      ))}
    </div>
  );
}

export function ThemeTab({ value, onChange }: { value: ThemeSetting; onChange: (t: ThemeSetting) => void }) {
  const { t } = useTranslation();
  return (
    <>
      <SectionHeader title={t("settings.v2.theme_title")} subtitle={t("settings.v2.theme_subtitle")} />
      <Choices choices={THEME_CHOICES} value={value} onChange={onChange} />
    </>
  );
}

export function VideoTab({ value, onChange }: { value: ScaleMode; onChange: (m: ScaleMode) => void }) {
  const { t } = useTranslation();
  return (
    <>
      <SectionHeader title={t("settings.scaling_section")} />
      <Choices choices={SCALE_CHOICES} value={value} onChange={onChange} />
    </>
  );
}

export function PrivacyTab({ value, onChange }: { value: boolean; onChange: (v: boolean) => void }) {
  const { t } = useTranslation();
  return (
    <>
      <SectionHeader title={t("settings.privacy_section")} />
      <Checkbox
        id="privacy-analytics"
        checked={value}
        onChange={onChange}
        label={t("settings.analytics_label")}
        hint={t("settings.analytics_hint")}
      />
    </>
  );
}

export function AudioTab() {
  const { t } = useTranslation();
  return (
    <>
      <SectionHeader title={t("settings.v2.audio_title")} subtitle={t("settings.v2.audio_subtitle")} />
      <Select
        disabled
        ariaLabel={t("settings.v2.audio_title")}
        value="default"
        options={[{ value: "default", label: t("settings.v2.audio_placeholder") }]}
        className="w-72 text-sm"
      />
      <StubHint text={t("settings.v2.audio_stub_hint")} />
    </>
  );
}

export function RecordingsTab() {
  const { t } = useTranslation();
  return (
    <>
      <SectionHeader title={t("settings.v2.recordings_title")} subtitle={t("settings.v2.recordings_subtitle")} />
      <div className="rounded-sm border border-line-2 bg-bg px-3 py-2 font-mono text-sm text-fg-2">
        {t("settings.v2.recordings_placeholder_path")}
      </div>
      <StubHint text={t("settings.v2.recordings_stub_hint")} />
    </>
  );
}

const SHORTCUTS: ReadonlyArray<[string, string]> = [
  ["settings.shortcut_fullscreen", "F11"],
  ["settings.shortcut_esc", "Esc"],
];

export function ShortcutsTab() {
  const { t } = useTranslation();
  return (
    <>
      <SectionHeader title={t("settings.shortcuts_section")} />
      <ul className="flex flex-col divide-y divide-line rounded-md border border-line-2">
        {SHORTCUTS.map(([key, cap]) => (
          <li key={key} className="flex items-center justify-between px-3 py-2 text-sm text-fg">
            <span>{t(key)}</span>
            <kbd className="rounded-xs border border-line-2 bg-bg px-2 py-0.5 font-mono text-xs text-fg-2">{cap}</kbd>
          </li>
        ))}
      </ul>
      <StubHint text={t("settings.v2.shortcuts_stub_hint")} />
    </>
  );
}

export function AdvancedTab({ reload = () => window.location.reload() }: { reload?: () => void }) {
  const { t } = useTranslation();
  const [demo, setDemo] = useState(isDemoPeersEnabled);
  return (
    <>
      <SectionHeader title={t("settings.v2.advanced_title")} subtitle={t("settings.v2.advanced_subtitle")} />
      <div className="flex flex-wrap gap-2">
        <button type="button" className={buttonClass.plain} disabled>
          {t("settings.v2.advanced_open_log_folder")}
        </button>
        <button type="button" className={buttonClass.plain} disabled>
          {t("settings.v2.advanced_report_issue")}
        </button>
      </div>
      <StubHint text={t("settings.v2.advanced_stub_hint")} />
      <Separator />
      <h3 className="mb-3 text-sm font-semibold text-fg">{t("settings.developer_section")}</h3>
      <Checkbox
        id="advanced-demo-peers"
        checked={demo}
        onChange={(on) => {
          setDemoPeersEnabled(on);
          setDemo(on);
          reload();
        }}
        label={t("settings.mock_peers_label")}
        hint={t("settings.mock_peers_hint")}
      />
    </>
  );
}

export function DangerTab() {
  const { t } = useTranslation();
  return (
    <>
      <SectionHeader title={t("settings.v2.danger_title")} subtitle={t("settings.v2.danger_subtitle")} />
      <div className="mb-4 flex items-start gap-2 rounded-sm border border-[oklch(0.78_0.13_85_/_0.4)] bg-[oklch(0.78_0.13_85_/_0.12)] px-3 py-2 text-sm text-fg">
        <AlertTriangle size={16} aria-hidden="true" className="mt-0.5 shrink-0 text-warn" />
        <span>{t("settings.v2.danger_warning")}</span>
      </div>
      <div className="flex flex-wrap gap-2">
        <button type="button" className={buttonClass.danger} onClick={clearHistory}>
          {t("settings.clear_history_button")}
        </button>
        <button type="button" className={buttonClass.plain} onClick={resetOnboarded}>
          {t("settings.v2.danger_reset_onboarding")}
        </button>
        <button type="button" className={buttonClass.plain} disabled>
          {t("settings.v2.danger_delete_account")}
        </button>
      </div>
      <StubHint text={t("settings.v2.danger_delete_stub_hint")} />
    </>
  );
}
