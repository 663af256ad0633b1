// The companion service: its state, polled while the tab is shown, and the four actions.
import { useEffect, useRef, useState } from "react";
import { Power } from "lucide-react";
import { useTranslation } from "react-i18next";
import {
  getServiceState,
  installService,
  isDesktop,
  startService,
  stopService,
  uninstallService,
  type ServiceState,
} from "../../bridge";
import { AmberNotice, ErrorBox, SectionHeader, buttonClass } from "./kit";
import { SERVICE_POLL_MS, failureText, readServiceState } from "./rules";

const PENDING = new Set(["start_pending", "stop_pending", "continue_pending", "pause_pending"]);

export function ServiceStateBadge({ state }: { state: string }) {
  const { t } = useTranslation();
  const tone =
    state === "running"
      ? "bg-[oklch(0.7_0.13_150_/_0.15)] text-ok"
      : state === "missing"
        ? "bg-bg-3 text-fg-2"
        : "bg-[oklch(0.78_0.13_85_/_0.18)] text-warn";
  return (
    <span data-testid="service-badge" data-state={state} className={"rounded-pill px-2.5 py-0.5 text-xs font-medium " + tone}>
      {t(`settings.v2.service_badge_${state}`)}
    </span>
  );
}

type Action = () => Promise<ServiceState>;

export function ServiceTab() {
  const { t } = useTranslation();
  const desktop = isDesktop();
  const [stored, setStored] = useState<ServiceState | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const busyRef = useRef(false);
  const alive = useRef(true);

  const fetchState = async () => {
    try {
      const next = readServiceState(await getServiceState());
      if (!alive.current) return;
      setStored(next);
      setError(null);
    } catch (err) {
      if (alive.current) setError(failureText(err));
    }
  };

  useEffect(() => {
    alive.current = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async () => {
      await fetchState();
      if (alive.current) timer = setTimeout(() => void poll(), SERVICE_POLL_MS);
    };
    void poll();
    return () => {
      alive.current = false;
      clearTimeout(timer);
    };
  }, []);

  const act = async (action: Action) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setError(null);
    try {
      const next = readServiceState(await action());
      if (alive.current) setStored(next);
    } catch (err) {
      if (alive.current) {
        const text = failureText(err);
        setError(text);
        // the state right after a failed action; its error text stays on screen
        try {
          const next = readServiceState(await getServiceState());
          if (alive.current) setStored(next);
        } catch {
          // the action's failure is the one worth showing
        }
      }
    } finally {
      busyRef.current = false;
      if (alive.current) setBusy(false);
    }
  };

  const state = stored?.state ?? "missing";
  const installed = state !== "missing";
  const running = state === "running";
  const pending = PENDING.has(state);
  const locked = busy || pending || !desktop;

  return (
    <>
      <SectionHeader title={t("settings.v2.service_title")} subtitle={t("settings.v2.service_subtitle")} />
      {!desktop ? <AmberNotice message={t("settings.v2.service_desktop_required")} /> : null}
      {error ? <ErrorBox message={error} /> : null}
      <div className="rounded-md border border-line-2 bg-bg p-4">
        <div className="flex items-start justify-between gap-3">
          <div className="min-w-0">
            <p data-testid="service-state" className="text-sm font-medium text-fg">
              {t(`settings.v2.service_state_${state}`)}
            </p>
            {stored?.binPath ? <p className="mt-1 break-all font-mono text-xs text-fg-2">{stored.binPath}</p> : null}
            {running && stored?.processId != null ? (
              <p className="mt-1 text-xs text-fg-2">{t("settings.v2.service_pid", { pid: stored.processId })}</p>
            ) : null}
          </div>
          <ServiceStateBadge state={state} />
        </div>
        <div className="mt-4 flex flex-wrap gap-2">
          {installed ? (
            <>
              {running ? (
                <button type="button" className={buttonClass.plain} disabled={locked} onClick={() => void act(stopService)}>
                  {t("settings.v2.service_stop")}
                </button>
              ) : (
                <button type="button" className={buttonClass.brand} disabled={locked} onClick={() => void act(startService)}>
                  {t("settings.v2.service_start")}
                </button>
              )}
              <button type="button" className={buttonClass.danger} disabled={locked} onClick={() => void act(uninstallService)}>
                {t("settings.v2.service_uninstall")}
              </button>
            </>
          ) : (
            <button type="button" className={buttonClass.brand} disabled={busy || !desktop} onClick={() => void act(installService)}>
              <Power size={14} aria-hidden="true" />
              {t("settings.v2.service_install")}
            </button>
          )}
        </div>
      </div>
      <p className="mt-3 text-xs text-fg-3">{t("settings.v2.service_hint")}</p>
    </>
  );
}
