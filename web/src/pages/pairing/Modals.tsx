// The host's two prompts. Neither can be dismissed: no close button, no Escape, no click
// beside the card. The pending prompt goes when the host's status leaves "pending_viewer".
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";

function ModalFrame({ children, testId, labelledBy }: { children: ReactNode; testId: string; labelledBy: string }) {
  return (
    <div
      className="fixed inset-0 z-modal flex items-center justify-center bg-black/60 p-4 backdrop-blur-sm"
      data-testid={testId}
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelledBy}
        className="max-h-full w-full max-w-[448px] overflow-y-auto rounded-lg border border-line bg-bg p-6 shadow-e5"
      >
        {children}
      </div>
    </div>
  );
}

export interface PendingViewerModalProps {
  viewerId: string;
  sessionCode: string;
  onAccept: (mode: "host" | "normal") => void;
  onReject: () => void;
}

export function PendingViewerModal({ viewerId, sessionCode, onAccept, onReject }: PendingViewerModalProps) {
  const { t } = useTranslation();
  return (
    <ModalFrame testId="pending-viewer-modal" labelledBy="pending-viewer-title">
      <h2 id="pending-viewer-title" className="break-words text-lg font-semibold text-fg">
        {t("host.pending.title")}
      </h2>
      <p className="mt-2 text-sm text-fg-2">{t("host.pending.description")}</p>
      <dl className="mt-4 grid grid-cols-[auto_1fr] gap-x-4 gap-y-1 text-sm">
        <dt className="text-fg-3">{t("common.viewer_id_label")}</dt>
        <dd className="truncate font-mono text-fg" title={viewerId} data-testid="pending-viewer-id">
          {viewerId}
        </dd>
        <dt className="text-fg-3">{t("common.session_code_label")}</dt>
        <dd className="font-mono text-fg">{sessionCode}</dd>
      </dl>
      <p className="mt-4 text-sm text-fg-2">{t("host.pending.mode_note")}</p>
      <div className="mt-3 flex flex-col gap-2">
        <button
          type="button"
          className="rounded-sm bg-brand px-3 py-2 text-left text-sm text-brand-ink"
          onClick={() => onAccept("host")}
          data-testid="accept-host"
        >
          <span className="block font-medium">{t("host.pending.accept_host_button")}</span>
          <span className="block text-xs opacity-80">{t("host.pending.accept_host_hint")}</span>
        </button>
        <button
          type="button"
          className="rounded-sm border border-line px-3 py-2 text-left text-sm text-fg hover:bg-state-hover"
          onClick={() => onAccept("normal")}
          data-testid="accept-normal"
        >
          <span className="block font-medium">{t("host.pending.accept_normal_button")}</span>
          <span className="block text-xs text-fg-3">{t("host.pending.accept_normal_hint")}</span>
        </button>
        <button
          type="button"
          className="rounded-sm px-3 py-2 text-sm text-err hover:bg-state-hover"
          onClick={onReject}
          data-testid="reject-viewer"
        >
          {t("host.pending.reject_button")}
        </button>
      </div>
    </ModalFrame>
  );
}

export function ControlRequestModal({ onGrant, onDeny }: { onGrant: () => void; onDeny: () => void }) {
  const { t } = useTranslation();
  return (
    <ModalFrame testId="control-request-modal" labelledBy="control-request-title">
      <h2 id="control-request-title" className="break-words text-lg font-semibold text-fg">
        {t("host.control_request.title")}
      </h2>
      <p className="mt-2 text-sm text-fg-2">{t("host.control_request.description")}</p>
      <p className="mt-2 text-xs text-fg-3">{t("host.control_request.hint")}</p>
      <div className="mt-5 flex justify-end gap-2">
        <button
          type="button"
          className="rounded-sm border border-line px-3 py-1.5 text-sm text-fg hover:bg-state-hover"
          onClick={onDeny}
          data-testid="deny-control"
        >
          {t("host.control_request.deny_button")}
        </button>
        <button
          type="button"
          className="rounded-sm bg-brand px-3 py-1.5 text-sm text-brand-ink"
          onClick={onGrant}
          data-testid="grant-control"
        >
          {t("host.control_request.grant_button")}
        </button>
      </div>
    </ModalFrame>
  );
}
