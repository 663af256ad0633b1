// The update banner: asks once per load of the main document whether a newer release
// exists, and if so offers it in a card at the bottom of the window, with the download's
// progress and any failure's text. Dismissing hides it until the next load.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { checkForUpdate, downloadAndInstallUpdate, type UpdateInfo, type UpdateProgress } from "../bridge";

/** The download's percentage, when the total is known and not zero. */
export function updatePercent(progress: UpdateProgress | null): number | null {
  if (!progress || !progress.contentLength) return null;
  return Math.round((progress.downloaded * 100) / progress.contentLength);
}

/** A failure as text: an error's message, else the value itself. */
function failureText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

export function UpdateBanner() {
  const { t } = useTranslation();
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [dismissed, setDismissed] = useState(false);
  const [progress, setProgress] = useState<UpdateProgress | null>(null);
  const [error, setError] = useState<string | null>(null);
  const alive = useRef(true);
  const checked = useRef(false);

  useEffect(() => {
    alive.current = true;
    // One check per load, even when strict mode mounts twice.
    if (!checked.current) {
      checked.current = true;
      void checkForUpdate().then((found) => {
        if (alive.current) setUpdate(found);
      });
    }
    return () => {
      alive.current = false;
    };
  }, []);

  if (!update || dismissed) return null;

  const install = async () => {
    setError(null);
    setProgress({ status: "started", downloaded: 0, contentLength: null });
    try {
      await downloadAndInstallUpdate((p) => {
        if (alive.current) setProgress(p);
      });
    } catch (err) {
      if (!alive.current) return;
      setError(failureText(err));
      setProgress(null);
    }
  };

  const percent = updatePercent(progress);
  const status = !progress
    ? null
    : progress.status === "started"
      ? t("update.progress_starting")
      : progress.status === "downloading"
        ? percent !== null
          ? t("update.progress_downloading_pct", { pct: percent })
          : t("update.progress_downloading")
        : t("update.progress_installing");

  return (
    <div
      className="fixed bottom-3 left-1/2 z-popover w-[28rem] max-w-[calc(100vw-1.5rem)] -translate-x-1/2 rounded-lg border border-brand/60 bg-slate-950/95 p-4 text-sm text-white shadow-lg backdrop-blur"
      data-testid="update-banner"
      data-state={progress ? progress.status : error ? "failed" : "offered"}
    >
      <div className="flex items-start gap-3">
        <div className="min-w-0 flex-1">
          <p className="font-medium">{t("update.available_title", { version: update.version })}</p>
          <p className="text-xs text-white/60">{t("update.current_version", { version: update.currentVersion })}</p>
        </div>
        {!progress ? (
          <button type="button" onClick={() => setDismissed(true)} title={t("update.dismiss_title")} aria-label={t("update.dismiss_aria")} className="px-1 text-white/60 hover:text-white">
            ×
          </button>
        ) : null}
      </div>
      {update.notes && !progress ? (
        <details className="mt-2">
          <summary className="cursor-pointer text-xs text-white/70">{t("update.notes_toggle")}</summary>
          <pre className="mt-1 max-h-32 overflow-y-auto whitespace-pre-wrap font-mono text-[11px] text-white/80">{update.notes}</pre>
        </details>
      ) : null}
      {progress ? (
        <div className="mt-3">
          <div className="h-1.5 overflow-hidden rounded-full bg-white/10">
            <div className="h-full bg-brand" style={{ width: `${percent ?? 30}%` }} data-testid="update-bar" />
          </div>
          <p className="mt-1 font-mono text-xs text-white/70" data-testid="update-status">
            {status}
          </p>
        </div>
      ) : null}
      {error ? (
        <p className="mt-2 break-words font-mono text-xs text-red-400" data-testid="update-error">
          {t("update.install_failed")}: {error}
        </p>
      ) : null}
      {!progress ? (
        <button type="button" onClick={() => void install()} className="mt-3 w-full rounded-md bg-brand px-3 py-2 font-medium text-brand-ink hover:opacity-90" data-testid="update-install">
          {t("update.install_button")}
        </button>
      ) : null}
    </div>
  );
}
