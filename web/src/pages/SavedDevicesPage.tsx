import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import { Bookmark, Check, Monitor, Plus, ShieldCheck, Trash2 } from "lucide-react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";
import {
  forgetDevice,
  isDesktop,
  listSavedDevices,
  saveDevice,
  updateSavedDeviceTrust,
  type SavedDevice,
  type TrustLevel,
} from "../bridge";

export const SAVE_DONE_MS = 2000;

/** "1234567890" as "123-456-7890"; any other text unchanged. */
export function formatHostId(id: string): string {
  return id.length === 10 ? `${id.slice(0, 3)}-${id.slice(3, 6)}-${id.slice(6)}` : id;
}

/** Unix seconds in the interface language's medium date and short time; ISO when that fails. */
export function formatSavedTime(seconds: number, locale: string): string {
  const at = new Date(seconds * 1000);
  try {
    return new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "short" }).format(at);
  } catch {
    return at.toISOString();
  }
}

/** A host ID or PIN as typed, without blanks and dashes. */
export function cleanDigits(text: string): string {
  return text.replace(/[\s-]+/g, "");
}

/** The text of a command's failure: an error's message, else the rejection as text. */
export function commandErrorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

export interface NewDevice {
  hostId: string;
  label: string;
  password: string;
  trust: TrustLevel;
}

/** The session route for a saved device: its digits, with its PIN and label when it has them. */
export function savedDeviceTarget(device: SavedDevice): { to: string; state: { password?: string; label?: string } } {
  const state: { password?: string; label?: string } = {};
  if (device.password !== null) state.password = device.password;
  if (device.label) state.label = device.label;
  return { to: `/session?code=${encodeURIComponent(device.hostId)}`, state };
}

export function SavedDevicesPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [devices, setDevices] = useState<SavedDevice[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState("");
  const [saving, setSaving] = useState(false);
  const alive = useRef(true);

  const load = useCallback(async () => {
    setLoading(true);
    const list = await listSavedDevices();
    if (!alive.current) return;
    setDevices(list);
    setError("");
    setLoading(false);
  }, []);

  useEffect(() => {
    alive.current = true;
    void load();
    return () => {
      alive.current = false;
    };
  }, [load]);

  const onSubmit = async (input: NewDevice): Promise<boolean> => {
    setSaving(true);
    setError("");
    try {
      await saveDevice({ hostId: input.hostId, label: input.label, password: input.password || null, trust: input.trust });
      await load();
      return true;
    } catch (err) {
      if (alive.current) setError(t("saved_devices.save_failed", { detail: commandErrorText(err) }));
      return false;
    } finally {
      if (alive.current) setSaving(false);
    }
  };

  const toggleTrust = async (device: SavedDevice) => {
    const trust: TrustLevel = device.trust === "host" ? "normal" : "host";
    try {
      await updateSavedDeviceTrust(device.hostId, trust);
      setDevices((list) => list.map((d) => (d.hostId === device.hostId ? { ...d, trust } : d)));
    } catch (err) {
      console.warn("[vorlan] updateSavedDeviceTrust failed:", err);
      setError(commandErrorText(err));
    }
  };

  const forget = async (device: SavedDevice) => {
    try {
      await forgetDevice(device.hostId);
      setDevices((list) => list.filter((d) => d.hostId !== device.hostId));
    } catch (err) {
      console.warn("[vorlan] forgetDevice failed:", err);
      setError(commandErrorText(err));
    }
  };

  const connect = (device: SavedDevice) => {
    const target = savedDeviceTarget(device);
    navigate(target.to, { state: target.state });
  };

  return (
    <div className="p-8">
      <header className="mb-6">
        <h1 className="flex items-center gap-2 text-2xl font-semibold text-fg">
          <Bookmark size={20} aria-hidden="true" />
          {t("saved_devices.page_title")}
          {devices.length > 0 ? <span className="text-fg-3" data-testid="saved-count">({devices.length})</span> : null}
        </h1>
        <p className="mt-1 max-w-[672px] text-sm text-fg-2">{t("saved_devices.page_subtitle")}</p>
        {!isDesktop() ? <p className="mt-2 text-sm text-[oklch(0.6_0.11_75)]">{t("saved_devices.desktop_required_hint")}</p> : null}
      </header>
      {error ? (
        <p role="alert" className="mb-4 rounded-md border border-red-500/40 bg-red-500/10 px-3 py-2 text-sm text-red-400" data-testid="saved-error">
          {error}
        </p>
      ) : null}
      <section className="mb-8">
        <h2 className={sectionTitle}>{t("saved_devices.list_section_title")}</h2>
        {loading ? (
          <p className="text-sm text-fg-2">{t("saved_devices.loading")}</p>
        ) : devices.length === 0 ? (
          <SavedDevicesEmpty />
        ) : (
          <ul className="divide-y divide-line rounded-lg border border-line" data-testid="saved-list">
            {devices.map((d) => (
              <SavedDeviceRow key={d.hostId} device={d} onConnect={() => connect(d)} onForget={() => void forget(d)} onToggleTrust={() => void toggleTrust(d)} />
            ))}
          </ul>
        )}
      </section>
      <section>
        <h2 className={sectionTitle}>{t("saved_devices.add_section_title")}</h2>
        <AddDeviceForm onSubmit={onSubmit} saving={saving} />
      </section>
    </div>
  );
}

const sectionTitle = "mb-3 text-sm font-semibold uppercase tracking-wide text-fg-3";
const buttonBase = "inline-flex items-center gap-2 rounded-md px-3 py-2 text-sm disabled:cursor-not-allowed disabled:opacity-50";

export function SavedDevicesEmpty() {
  const { t } = useTranslation();
  return (
    <div className="rounded-lg border border-line bg-bg-2 p-8 text-center" data-testid="saved-empty">
      <Monitor size={24} aria-hidden="true" className="mx-auto text-fg-3" />
      <p className="mt-2 font-medium text-fg">{t("saved_devices.empty_title")}</p>
      <p className="mt-1 text-sm text-fg-2">{t("saved_devices.empty_hint")}</p>
    </div>
  );
}

export function SavedDeviceRow({
  device,
  onConnect,
  onForget,
  onToggleTrust,
}: {
  device: SavedDevice;
  onConnect: () => void;
  onForget: () => void;
  onToggleTrust: () => void;
}) {
  const { t, i18n } = useTranslation();
  const formatted = formatHostId(device.hostId);
  const name = device.label || formatted;
  const when = device.lastConnectedAt ? formatSavedTime(device.lastConnectedAt, i18n.language) : null;
  return (
    <li className="grid items-center gap-3 px-4 py-3" style={{ gridTemplateColumns: "minmax(0,1fr) auto auto auto" }} data-testid="saved-row" data-host-id={device.hostId}>
      <div className="min-w-0">
        <div className="truncate text-sm font-medium text-fg" data-testid="saved-name">{name}</div>
        <code className="text-xs text-fg-3">{formatted}</code>
        <div className="text-xs text-fg-3">{when ? t("saved_devices.last_connected", { when }) : t("saved_devices.never_connected")}</div>
      </div>
      <button type="button" className={`${buttonBase} border border-line text-fg`} onClick={onToggleTrust} title={t("saved_devices.trust_toggle_title")} data-testid="saved-trust">
        <ShieldCheck size={16} aria-hidden="true" className={device.trust === "host" ? "text-ok" : "text-fg-3"} />
        {device.trust === "host" ? t("saved_devices.trust_host") : t("saved_devices.trust_normal")}
      </button>
      <button type="button" className={`${buttonBase} text-fg-2 hover:bg-bg-3`} onClick={onForget} title={t("saved_devices.forget_button")} aria-label={t("saved_devices.forget_aria", { label: name })}>
        <Trash2 size={16} aria-hidden="true" />
      </button>
      <button type="button" className={`${buttonBase} bg-brand font-medium text-brand-ink`} onClick={onConnect}>
        {t("saved_devices.connect_button")}
      </button>
    </li>
  );
}

export function TrustChoice({ value, current, onChange, label }: { value: TrustLevel; current: TrustLevel; onChange: (v: TrustLevel) => void; label: string }) {
  const selected = value === current;
  return (
    <button
      type="button"
      aria-pressed={selected}
      onClick={() => onChange(value)}
      className={`${buttonBase} border ${selected ? "border-brand bg-brand text-brand-ink" : "border-line text-fg-2"}`}
    >
      {label}
    </button>
  );
}

const inputClass = "mt-1 w-full rounded-md border border-line bg-bg px-3 py-2 text-sm text-fg";

export function AddDeviceForm({ onSubmit, saving }: { onSubmit: (d: NewDevice) => Promise<boolean>; saving: boolean }) {
  const { t } = useTranslation();
  const [label, setLabel] = useState("");
  const [hostIdText, setHostIdText] = useState("");
  const [pinText, setPinText] = useState("");
  const [trust, setTrust] = useState<TrustLevel>("host");
  // Each save counts up, so a save made while the confirmation shows gets its full time.
  const [saves, setSaves] = useState(0);
  const [saved, setSaved] = useState(false);
  const hostId = cleanDigits(hostIdText);
  const valid = !saving && /^[0-9]{10}$/.test(hostId);

  useEffect(() => {
    if (!saves) return;
    setSaved(true);
    const timer = setTimeout(() => setSaved(false), SAVE_DONE_MS);
    return () => clearTimeout(timer);
  }, [saves]);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!valid) return;
    const ok = await onSubmit({ hostId, label: label.trim(), password: cleanDigits(pinText), trust });
    if (!ok) return;
    setLabel("");
    setHostIdText("");
    setPinText("");
    setTrust("host");
    setSaves((n) => n + 1);
  };

  return (
    <form onSubmit={(e) => void submit(e)} className="rounded-lg border border-line bg-bg-2 p-6" data-testid="add-device-form">
      <p className="mb-4 text-sm text-fg-2">{t("saved_devices.add_section_hint")}</p>
      <div className="grid grid-cols-1 gap-4 md:grid-cols-2">
        <label className="text-xs font-medium text-fg-2">
          {t("saved_devices.label_input_label")}
          <input id="saved-device-label" value={label} onChange={(e) => setLabel(e.target.value)} placeholder={t("saved_devices.label_input_placeholder")} maxLength={64} className={inputClass} />
        </label>
        <label className="text-xs font-medium text-fg-2">
          {t("saved_devices.host_id_input_label")}
          <input
            id="saved-device-host-id"
            value={hostIdText}
            onChange={(e) => setHostIdText(e.target.value)}
            placeholder={t("saved_devices.host_id_input_placeholder")}
            maxLength={13}
            inputMode="numeric"
            autoCorrect="off"
            spellCheck={false}
            className={`${inputClass} font-mono`}
          />
        </label>
        <label className="text-xs font-medium text-fg-2">
          {t("saved_devices.password_input_label")}
          <input
            id="saved-device-password"
            type="text"
            value={pinText}
            onChange={(e) => setPinText(e.target.value)}
            placeholder={t("saved_devices.password_input_placeholder")}
            maxLength={9}
            inputMode="numeric"
            autoCorrect="off"
            spellCheck={false}
            className={`${inputClass} font-mono`}
          />
        </label>
      </div>
      <fieldset className="mt-4">
        <legend className="mb-2 text-xs font-medium text-fg-2">{t("saved_devices.trust_input_label")}</legend>
        <div className="flex gap-2">
          <TrustChoice value="host" current={trust} onChange={setTrust} label={t("saved_devices.trust_host")} />
          <TrustChoice value="normal" current={trust} onChange={setTrust} label={t("saved_devices.trust_normal")} />
        </div>
      </fieldset>
      <div className="mt-6 flex items-center justify-between gap-4">
        <p className="flex items-center gap-1 text-xs text-fg-3" data-testid="save-status">
          {saved ? (
            <>
              <Check size={14} aria-hidden="true" className="text-ok" />
              {t("saved_devices.save_done")}
            </>
          ) : (
            t("saved_devices.save_hint")
          )}
        </p>
        <button type="submit" disabled={!valid} className={`${buttonBase} bg-brand font-medium text-brand-ink`}>
          <Plus size={16} aria-hidden="true" />
          {t("saved_devices.save_button")}
        </button>
      </div>
    </form>
  );
}
