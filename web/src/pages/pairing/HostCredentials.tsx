import { useEffect, useRef, useState } from "react";
import { Check, Copy, Eye, EyeOff, RefreshCw } from "lucide-react";
import { useTranslation } from "react-i18next";

export const COPY_CONFIRM_MS = 1800;

export interface HostCredentialsProps {
  hostId: string | null | undefined;
  password: string | null | undefined;
  onRotatePassword?: () => void;
  disabled: boolean;
}

type CopyTarget = "id" | "pin";

const buttonClass =
  "inline-flex items-center gap-1.5 rounded-sm border border-line px-2.5 py-1 text-sm text-fg-2 hover:bg-state-hover disabled:cursor-not-allowed disabled:opacity-50";
const copiedClass =
  "inline-flex items-center gap-1.5 rounded-sm border border-ok px-2.5 py-1 text-sm text-ok disabled:cursor-not-allowed disabled:opacity-50";

/** The host ID and PIN, each with its copy button; the PIN masked until shown. */
export function HostCredentials({ hostId, password, onRotatePassword, disabled }: HostCredentialsProps) {
  const { t } = useTranslation();
  const [pinShown, setPinShown] = useState(false);
  const [copied, setCopied] = useState<CopyTarget | null>(null);
  const timers = useRef(new Set<number>());

  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const id of pending) window.clearTimeout(id);
      pending.clear();
    };
  }, []);

  const copy = (target: CopyTarget, text: string) => {
    // A refused clipboard changes nothing: the confirmation shows all the same.
    try {
      navigator.clipboard?.writeText(text).catch(() => {});
    } catch {
      // no clipboard interface at all
    }
    setCopied(target);
    const id = window.setTimeout(() => {
      timers.current.delete(id);
      setCopied(null);
    }, COPY_CONFIRM_MS);
    timers.current.add(id);
  };

  const id = hostId || null;
  const pin = password || null;
  const pinText = pin === null ? "—" : pinShown ? pin : "•••-•••";

  return (
    <div className="grid gap-6 rounded-lg border border-line bg-bg-2 p-6 sm:grid-cols-2" data-testid="host-credentials">
      <div>
        <div className="text-xs uppercase tracking-wide text-fg-3">{t("pairing.host_id_label")}</div>
        <div className="mt-1 select-all font-mono text-3xl tabular-nums text-fg" data-testid="host-id">
          {id ?? "—"}
        </div>
        <div className="mt-3 flex gap-2">
          <button
            type="button"
            className={copied === "id" ? copiedClass : buttonClass}
            disabled={disabled || id === null}
            onClick={() => id !== null && copy("id", id)}
            data-testid="copy-host-id"
          >
            {copied === "id" ? <Check size={14} aria-hidden="true" /> : <Copy size={14} aria-hidden="true" />}
            {copied === "id" ? t("pairing.copied") : t("pairing.copy_host_id")}
          </button>
        </div>
      </div>
      <div>
        <div className="text-xs uppercase tracking-wide text-fg-3">{t("pairing.password_label")}</div>
        <div className="mt-1 font-mono text-2xl tabular-nums text-fg" data-testid="host-pin">
          {pinText}
        </div>
        <div className="mt-3 flex flex-wrap gap-2">
          <button
            type="button"
            className={buttonClass}
            disabled={pin === null}
            onClick={() => setPinShown((shown) => !shown)}
            data-testid="toggle-pin"
          >
            {pinShown ? <EyeOff size={14} aria-hidden="true" /> : <Eye size={14} aria-hidden="true" />}
            {pinShown ? t("pairing.password_hide") : t("pairing.password_show")}
          </button>
          <button
            type="button"
            className={copied === "pin" ? copiedClass : buttonClass}
            disabled={disabled || pin === null}
            onClick={() => pin !== null && copy("pin", pin)}
            data-testid="copy-pin"
          >
            {copied === "pin" ? <Check size={14} aria-hidden="true" /> : <Copy size={14} aria-hidden="true" />}
            {copied === "pin" ? t("pairing.copied") : t("pairing.copy_password")}
          </button>
          {onRotatePassword && (
            <button
              type="button"
              className={buttonClass}
              disabled={disabled}
              onClick={onRotatePassword}
              data-testid="rotate-pin"
            >
              <RefreshCw size={14} aria-hidden="true" />
              {t("pairing.rotate_password")}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
