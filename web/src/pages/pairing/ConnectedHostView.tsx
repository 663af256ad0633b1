import { CheckCircle2, FileUp, Power, TriangleAlert } from "lucide-react";
import { useTranslation } from "react-i18next";
import type { SendStatus } from "./sendStatus";

export interface ConnectedHostViewProps {
  sessionCode: string;
  sendStatus: SendStatus;
  clipboardActive: boolean;
  onDisconnect: () => void;
  onDashboard: () => void;
}

function StatusLine({ status }: { status: SendStatus }) {
  const { t } = useTranslation();
  switch (status.kind) {
    case "idle":
      return null;
    case "sending":
      return (
        <p className="text-sm text-fg-2" role="status" data-testid="send-status" data-kind="sending">
          {t("pairing.send_sending", { name: status.message ?? "" })}
        </p>
      );
    case "ok":
      return (
        <p className="text-sm text-ok" role="status" data-testid="send-status" data-kind="ok">
          {t("pairing.send_done", { name: status.message ?? "" })}
        </p>
      );
    case "err":
      return (
        <p className="text-sm text-err" role="status" data-testid="send-status" data-kind="err">
          {status.message ?? t("pairing.send_failed_generic")}
        </p>
      );
  }
}

export function ConnectedHostView({ sessionCode, sendStatus, clipboardActive, onDisconnect, onDashboard }: ConnectedHostViewProps) {
  const { t } = useTranslation();
  return (
    <div className="flex flex-col items-start gap-5" data-testid="connected-host-view">
      <span className="inline-flex items-center gap-1.5 rounded-pill bg-ok/15 px-2.5 py-1 text-xs font-medium text-ok">
        <CheckCircle2 size={14} aria-hidden="true" />
        {t("pairing.connected_badge")}
      </span>
      <div>
        <h1 className="text-2xl font-semibold text-fg">{t("pairing.connected_title")}</h1>
        <p className="mt-1 text-sm text-fg-2">{t("pairing.connected_subtitle", { code: sessionCode })}</p>
      </div>
      <div className="flex w-full max-w-[448px] flex-col items-center gap-2 rounded-lg border-2 border-dashed border-line-2 p-8 text-center">
        <FileUp size={28} className="text-fg-3" aria-hidden="true" />
        <p className="text-sm font-medium text-fg">{t("pairing.send_file_zone_title")}</p>
        <p className="text-xs text-fg-3">{t("pairing.send_file_zone_hint")}</p>
      </div>
      <StatusLine status={sendStatus} />
      {!clipboardActive && (
        <p className="flex items-center gap-2 rounded-md border border-warn/40 bg-warn/10 px-3 py-2 text-sm text-fg" role="alert">
          <TriangleAlert size={16} className="text-warn" aria-hidden="true" />
          {t("pairing.clipboard_unavailable_banner")}
        </p>
      )}
      <div className="flex gap-2">
        <button type="button" className="rounded-sm border border-line px-3 py-1.5 text-sm text-fg hover:bg-state-hover" onClick={onDashboard}>
          {t("pairing.dashboard_button")}
        </button>
        <button
          type="button"
          className="inline-flex items-center gap-1.5 rounded-sm bg-err px-3 py-1.5 text-sm text-white"
          onClick={onDisconnect}
          data-testid="host-disconnect"
        >
          <Power size={14} aria-hidden="true" />
          {t("pairing.disconnect_button")}
        </button>
      </div>
    </div>
  );
}
