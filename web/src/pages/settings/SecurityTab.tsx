// The host PIN: show, copy, rotate now, and automatic rotation.
import { useCallback, useEffect, useRef, useState } from "react";
import { Check, Copy, Eye, EyeOff, KeyRound, RefreshCw } from "lucide-react";
import { useTranslation } from "react-i18next";
import { getPasswordInfo, isDesktop, regenerateCode, setPasswordAutoRotate, type PasswordInfo } from "../../bridge";
import { AmberNotice, Checkbox, ErrorBox, SectionHeader, buttonClass } from "./kit";
import {
  AUTO_ROTATE_DEFAULT_DAYS,
  AUTO_ROTATE_MAX_DAYS,
  AUTO_ROTATE_MIN_DAYS,
  clampRotateDays,
  failureText,
  formatRotatedAt,
  readPasswordInfo,
  readWholeNumber,
} from "./rules";

const COPIED_MS = 1500;

export function SecurityTab() {
  const { t, i18n } = useTranslation();
  const desktop = isDesktop();
  const [info, setInfo] = useState<PasswordInfo | null>(null);
  const [loading, setLoading] = useState(true);
  const [revealed, setRevealed] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [rotating, setRotating] = useState(false);
  const [saving, setSaving] = useState(false);
  const [copied, setCopied] = useState(false);
  const [days, setDays] = useState(AUTO_ROTATE_DEFAULT_DAYS);
  const alive = useRef(true);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      clearTimeout(copiedTimer.current);
    };
  }, []);

  const load = useCallback(async () => {
    try {
      const next = readPasswordInfo(await getPasswordInfo());
      if (!alive.current) return;
      setInfo(next);
      if (next.autoRotateDays !== null && next.autoRotateDays > 0) setDays(next.autoRotateDays);
      setError(null);
    } catch (err) {
      if (alive.current) setError(failureText(err));
    } finally {
      if (alive.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const autoOn = info?.autoRotateDays != null && info.autoRotateDays > 0;

  // Stores the program's answer; a refusal keeps the stored value, and the field shows it again.
  const applyRotate = async (value: number | null) => {
    setSaving(true);
    try {
      const next = readPasswordInfo(await setPasswordAutoRotate(value));
      if (!alive.current) return;
      setInfo(next);
      if (next.autoRotateDays !== null && next.autoRotateDays > 0) setDays(next.autoRotateDays);
      setError(null);
    } catch (err) {
      if (!alive.current) return;
      setError(failureText(err));
      if (info?.autoRotateDays != null && info.autoRotateDays > 0) setDays(info.autoRotateDays);
    } finally {
      if (alive.current) setSaving(false);
    }
  };

  const applyDays = () => {
    if (!autoOn || saving) return;
    const wanted = clampRotateDays(days);
    if (wanted === info?.autoRotateDays) {
      setDays(wanted);
      return;
    }
    void applyRotate(wanted);
  };

  const rotate = async () => {
    setError(null);
    setRotating(true);
    try {
      await regenerateCode();
      await load();
    } catch (err) {
      if (alive.current) setError(failureText(err));
    } finally {
      if (alive.current) setRotating(false);
    }
  };

  const copy = async () => {
    if (!info) return;
    try {
      await navigator.clipboard.writeText(info.pin.replace(/-/g, ""));
      if (!alive.current) return;
      setCopied(true);
      clearTimeout(copiedTimer.current);
      copiedTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
    } catch (err) {
      console.warn("[vorlan] PIN copy failed:", err);
    }
  };

  const pinText = loading ? "···-···" : revealed && info ? info.pin : "•••-•••";
  const rowOff = !autoOn;

  return (
    <>
      <SectionHeader title={t("settings.v2.security_title")} subtitle={t("settings.v2.security_subtitle")} />
      {!desktop ? <AmberNotice message={t("settings.v2.security_desktop_required")} /> : null}
      {error ? <ErrorBox message={error} /> : null}

      <h3 className="mb-2 text-sm font-semibold text-fg">{t("settings.v2.security_pin_section")}</h3>
      <div className="flex items-center gap-3 rounded-md border border-line-2 bg-bg px-4 py-3">
        <KeyRound size={18} aria-hidden="true" className="text-fg-2" />
        <span data-testid="security-pin" className="flex-1 font-mono text-2xl tracking-[0.25em] text-fg">
          {pinText}
        </span>
        <button
          type="button"
          data-testid="security-reveal"
          className={buttonClass.icon}
          title={revealed ? t("settings.v2.security_pin_hide") : t("settings.v2.security_pin_show")}
          aria-label={revealed ? t("settings.v2.security_pin_hide") : t("settings.v2.security_pin_show")}
          onClick={() => setRevealed((r) => !r)}
        >
          {revealed ? <EyeOff size={16} aria-hidden="true" /> : <Eye size={16} aria-hidden="true" />}
        </button>
        <button
          type="button"
          className={buttonClass.icon}
          title={t("settings.v2.security_pin_copy")}
          aria-label={t("settings.v2.security_pin_copy")}
          disabled={!info}
          onClick={() => void copy()}
        >
          {copied ? <Check size={16} aria-hidden="true" className="text-ok" /> : <Copy size={16} aria-hidden="true" />}
        </button>
      </div>
      <div className="mt-3 flex flex-wrap items-center gap-3">
        <button
          type="button"
          data-testid="security-rotate"
          className={buttonClass.plain}
          disabled={rotating || !desktop}
          onClick={() => void rotate()}
        >
          <RefreshCw size={14} aria-hidden="true" className={rotating ? "animate-spin" : undefined} />
          {t("settings.v2.security_pin_rotate")}
        </button>
        {info && info.lastRotatedAt !== 0 ? (
          <span data-testid="security-last-rotated" className="text-xs text-fg-2">
            {t("settings.v2.security_last_rotated", { when: formatRotatedAt(info.lastRotatedAt, i18n.language) })}
          </span>
        ) : null}
      </div>
      <p className="mt-2 text-xs text-fg-3">{t("settings.v2.security_pin_hint")}</p>

      <h3 className="mb-2 mt-6 text-sm font-semibold text-fg">{t("settings.v2.security_auto_section")}</h3>
      <Checkbox
        id="security-auto"
        checked={autoOn}
        disabled={saving || !desktop}
        onChange={(on) => void applyRotate(on ? clampRotateDays(days) : null)}
        label={t("settings.v2.security_auto_label")}
        hint={t("settings.v2.security_auto_hint")}
      />
      <div
        className={"mt-3 flex items-center gap-3 " + (rowOff ? "pointer-events-none opacity-50" : "")}
        aria-disabled={rowOff || undefined}
      >
        <label htmlFor="security-auto-days" className="text-sm text-fg">
          {t("settings.v2.security_auto_days_label")}
        </label>
        <input
          id="security-auto-days"
          type="number"
          min={AUTO_ROTATE_MIN_DAYS}
          max={AUTO_ROTATE_MAX_DAYS}
          value={days}
          disabled={saving || rowOff}
          onChange={(e) => setDays(readWholeNumber(e.target.value))}
          onBlur={applyDays}
          className="h-9 w-24 rounded-sm border border-line-2 bg-bg px-2 text-sm text-fg focus:shadow-focus"
        />
        <button type="button" className={buttonClass.plain} disabled={saving || rowOff} onClick={applyDays}>
          {t("settings.v2.security_auto_apply")}
        </button>
      </div>
    </>
  );
}
