import { useLocation, useNavigate } from "react-router-dom";
import { useTranslation } from "react-i18next";
import type { AppSnapshot } from "../bridge";

const LIVE_KINDS = new Set(["pending_viewer", "connecting", "connected"]);

/** Whether the return-to-session pill shows for this host state on this path. */
export function showsSessionPill(snapshot: AppSnapshot | null, pathname: string): boolean {
  const kind = snapshot?.status?.kind;
  return typeof kind === "string" && LIVE_KINDS.has(kind) && pathname !== "/pairing";
}

export function TopBar({ snapshot }: { snapshot: AppSnapshot | null }) {
  const { t } = useTranslation();
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const kind = snapshot?.status?.kind;
  return (
    <div className="flex h-14 shrink-0 items-center justify-end border-b border-line px-6">
      {showsSessionPill(snapshot, pathname) ? (
        <button
          type="button"
          data-testid="session-pill"
          title={t("topbar.return_to_session")}
          onClick={() => navigate("/pairing")}
          className="inline-flex items-center gap-2 rounded-pill bg-[oklch(0.55_0.13_150)] px-3 py-1.5 text-sm font-medium text-white shadow-e2 transition-colors duration-snap hover:bg-[oklch(0.5_0.13_150)]"
        >
          <span className="relative flex h-2 w-2" aria-hidden="true">
            <span className="absolute inline-flex h-full w-full rounded-full bg-white opacity-70 [animation:vorlan-halo_1.6s_ease-out_infinite]" />
            <span className="relative inline-flex h-2 w-2 rounded-full bg-white" />
          </span>
          <span>{t(`topbar.session_${kind}`)}</span>
          <span className="text-[oklch(0.9_0.08_150)]">· {t("topbar.return_to_session")}</span>
        </button>
      ) : null}
    </div>
  );
}
