// The host's screen: makes sure the host runs, shows its ID, PIN and QR code, asks about
// waiting viewers and control requests, sends dropped files to a connected viewer and keeps
// the tray texts in step with the host state.
import { useEffect, useRef, useState } from "react";
import { QrCode, TriangleAlert } from "lucide-react";
import { useNavigate } from "react-router-dom";
import { useTranslation } from "react-i18next";
import { denyControl, grantControl, onControlRequest, sendFileToViewer, startHost, type AppSnapshot, type AppStatusKind } from "../bridge";
import { droppedFileName, installHostDropListener } from "../host/dropListener";
import { pushTrayTexts } from "../host/tray";
import { useHostState } from "../host/useHostState";
import { markOnboarded } from "../onboarding";
import { ConnectedHostView } from "./pairing/ConnectedHostView";
import { HostCredentials } from "./pairing/HostCredentials";
import { ControlRequestModal, PendingViewerModal } from "./pairing/Modals";
import { PairingQrCode } from "./pairing/PairingQrCode";
import { SetupStepper, pairingStepIndex, type SetupStep } from "./pairing/SetupStepper";
import { useSendStatus } from "./pairing/sendStatus";

export const SEND_SENDING_MS = 60_000;
export const SEND_OK_MS = 4000;
export const SEND_ERR_MS = 6000;
export const SEND_NO_SESSION_MS = 4000;
export const DROP_INSTALL_FAILED_MS = 8000;

function rejectionText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

function Banner({ text, detail, testId, state }: { text: string; detail?: string; testId?: string; state?: string }) {
  return (
    <div
      className="flex items-start gap-2 rounded-md border border-warn/40 bg-warn/10 px-3 py-2 text-sm text-fg"
      role="alert"
      data-testid={testId}
      data-state={state}
    >
      <TriangleAlert size={16} className="mt-0.5 shrink-0 text-warn" aria-hidden="true" />
      <div className="min-w-0">
        <p>{text}</p>
        {detail && <p className="mt-1 break-words font-mono text-xs text-fg-3">{detail}</p>}
      </div>
    </div>
  );
}

/** The host's standing with the signaling server, as the snapshot has it. */
function SignalingState({ snapshot }: { snapshot: AppSnapshot | null }) {
  const { t } = useTranslation();
  const status = snapshot?.status;
  if (status?.kind === "signaling_error") {
    const refused = status.code === "host_id_in_use";
    const text = refused ? t("pairing.host_id_in_use") : t("pairing.signaling_error");
    return <Banner text={text} detail={status.message} testId="signaling-state" state={refused ? "host_id_in_use" : "retrying"} />;
  }
  if (status?.kind !== "idle") return null;
  return (
    <p className="flex items-center gap-2 text-sm text-fg-3" role="status" data-testid="signaling-state" data-state="registered">
      <span className="h-2 w-2 shrink-0 rounded-full bg-ok" aria-hidden="true" />
      {t("pairing.signaling_registered")}
    </p>
  );
}

export function PairingPage() {
  const { t, i18n } = useTranslation();
  const navigate = useNavigate();
  const host = useHostState();
  const { snapshot } = host;
  const kind: AppStatusKind | null = snapshot?.status.kind ?? null;
  const connected = kind === "connected";

  // A host start is requested once per mount, while no host state is known.
  const startRequested = useRef(false);
  useEffect(() => {
    if (snapshot !== null || startRequested.current) return;
    startRequested.current = true;
    startHost().catch((err) => {
      startRequested.current = false;
      console.warn("[vorlan] start_host failed:", err);
    });
  }, [snapshot]);

  // The tray follows every snapshot and every change of language while this page is shown.
  useEffect(() => {
    if (snapshot) pushTrayTexts(t, snapshot);
  }, [snapshot, i18n.language, t]);

  useEffect(() => {
    if (snapshot?.status.kind === "connected") markOnboarded();
  }, [snapshot]);

  const [controlOpen, setControlOpen] = useState(false);
  useEffect(() => {
    let gone = false;
    let unlisten: (() => void) | null = null;
    onControlRequest(() => {
      if (!gone) setControlOpen(true);
    }).then(
      (remove) => {
        if (gone) remove();
        else unlisten = remove;
      },
      (err) => console.warn("[vorlan] app:control_request subscription failed:", err),
    );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);

  // Dropped files go to the viewer one after another; the status line shows the latest step.
  const [sendStatus, setSendStatus] = useSendStatus();
  const kindRef = useRef(kind);
  kindRef.current = kind;
  const tRef = useRef(t);
  tRef.current = t;
  useEffect(() => {
    let gone = false;
    let unlisten: (() => void) | null = null;
    const send = async (paths: string[]) => {
      if (kindRef.current !== "connected") {
        setSendStatus({ kind: "err", message: tRef.current("pairing.send_no_session") }, SEND_NO_SESSION_MS);
        return;
      }
      for (const path of paths) {
        const name = droppedFileName(path);
        setSendStatus({ kind: "sending", message: name }, SEND_SENDING_MS);
        try {
          await sendFileToViewer(path);
          setSendStatus({ kind: "ok", message: name }, SEND_OK_MS);
        } catch (err) {
          setSendStatus({ kind: "err", message: `${name}: ${rejectionText(err)}` }, SEND_ERR_MS);
        }
      }
    };
    void installHostDropListener((paths) => void send(paths), {
      onInstallError: () => {
        if (!gone) setSendStatus({ kind: "err", message: tRef.current("pairing.drag_drop_install_failed") }, DROP_INSTALL_FAILED_MS);
      },
    }).then((remove) => {
      // The previous listener is removed before this one lands: one drop, one send.
      if (gone) remove();
      else unlisten = remove;
    });
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [connected, setSendStatus]);

  const [qrShown, setQrShown] = useState(false);
  const hostId = snapshot?.hostId || null;
  const steps: SetupStep[] = [
    { label: t("pairing.step_account_label"), hint: t("pairing.step_account_hint") },
    { label: t("pairing.step_pair_label"), hint: t("pairing.step_pair_hint") },
    { label: t("pairing.step_test_label"), hint: t("pairing.step_test_hint") },
  ];

  return (
    <div className="grid min-h-full grid-cols-[280px_1fr]" data-testid="pairing-page" data-status={kind ?? "none"}>
      <aside className="border-r border-line p-6">
        <p className="mb-4 text-xs font-medium uppercase tracking-wide text-fg-3">{t("pairing.rail_title")}</p>
        <SetupStepper steps={steps} currentIndex={pairingStepIndex(snapshot)} />
      </aside>
      <section className="flex justify-center p-8">
        <div className="flex w-full max-w-2xl flex-col gap-5">
          {connected ? (
            <ConnectedHostView
              sessionCode={hostId ?? ""}
              sendStatus={sendStatus}
              clipboardActive={snapshot?.clipboardActive ?? true}
              onDisconnect={host.disconnect}
              onDashboard={() => navigate("/connections")}
            />
          ) : (
            <>
              <header>
                <h1 className="text-2xl font-semibold text-fg">{t("pairing.title")}</h1>
                <p className="mt-1 text-sm text-fg-2">{t("pairing.subtitle")}</p>
              </header>
              <HostCredentials
                hostId={snapshot?.hostId}
                password={snapshot?.password}
                onRotatePassword={host.rotatePassword}
                disabled={snapshot === null}
              />
              <div className="flex flex-col items-start gap-3">
                <button
                  type="button"
                  className="inline-flex items-center gap-1.5 rounded-sm border border-line px-2.5 py-1 text-sm text-fg-2 hover:bg-state-hover disabled:cursor-not-allowed disabled:opacity-50"
                  disabled={hostId === null}
                  onClick={() => setQrShown((shown) => !shown)}
                  data-testid="toggle-qr"
                >
                  <QrCode size={14} aria-hidden="true" />
                  {qrShown ? t("pairing.hide_qr") : t("pairing.show_qr")}
                </button>
                {qrShown && hostId !== null && <PairingQrCode code={hostId} />}
              </div>
              <p className="text-sm text-fg-3">{t("pairing.validity_hint")}</p>
              <SignalingState snapshot={snapshot} />
              {snapshot && !snapshot.clipboardActive && <Banner text={t("pairing.clipboard_unavailable_banner")} />}
              <div className="flex gap-2">
                <button
                  type="button"
                  className="rounded-sm border border-line px-3 py-1.5 text-sm text-fg hover:bg-state-hover"
                  onClick={() => navigate("/connections")}
                >
                  {t("pairing.dashboard_button")}
                </button>
                <button
                  type="button"
                  className="rounded-sm bg-brand px-3 py-1.5 text-sm text-brand-ink disabled:cursor-not-allowed disabled:opacity-50"
                  disabled
                  title={t("pairing.next_disabled_hint")}
                >
                  {t("pairing.next_button")}
                </button>
              </div>
            </>
          )}
        </div>
      </section>
      {snapshot?.status.kind === "pending_viewer" && (
        <PendingViewerModal
          viewerId={snapshot.status.viewer_id}
          sessionCode={hostId ?? ""}
          onAccept={host.accept}
          onReject={host.reject}
        />
      )}
      {controlOpen && (
        <ControlRequestModal
          onGrant={() => {
            grantControl().catch((err) => console.debug("[vorlan] grant_control failed:", err));
            setControlOpen(false);
          }}
          onDeny={() => {
            denyControl().catch((err) => console.debug("[vorlan] deny_control failed:", err));
            setControlOpen(false);
          }}
        />
      )}
    </div>
  );
}
