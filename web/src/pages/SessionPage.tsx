import { useEffect, useRef, useState } from "react";
import { ArrowLeft } from "lucide-react";
import { useLocation, useNavigate, useSearchParams } from "react-router-dom";
import { useTranslation } from "react-i18next";
import type { ViewerError } from "../viewer/session";
import { useViewerSession, type ViewerClient } from "../viewer/useViewerSession";
import { SessionLiveView } from "./session/LiveView";
import { OUTSIDE_LINK_PARAM } from "../deeplinks";

/** The host code of the session route: the query's "code", trimmed and upper-cased. */
export function sessionCode(params: URLSearchParams): string {
  return (params.get("code") ?? "").trim().toUpperCase();
}

interface RouteState {
  password?: unknown;
  label?: unknown;
}

export const AUTO_CONNECT_TOAST_MS = 3000;

export function SessionPage() {
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const location = useLocation();
  const code = sessionCode(params);
  const viewer = useViewerSession();

  // One connection for the screen's lifetime, with the code and PIN it was opened with; a
  // later change of the address only changes what is shown. A screen opened by a link from
  // outside the program waits for the user's click; the program's own pages connect at once.
  const routeState = location.state as RouteState | null;
  const opened = useRef({
    code,
    password: routeState?.password,
    label: routeState?.label,
    fromLink: params.get(OUTSIDE_LINK_PARAM) !== null,
  });
  const [asked, setAsked] = useState(!opened.current.fromLink);
  useEffect(() => {
    const { code, password } = opened.current;
    if (code && asked) void viewer.connect(code, typeof password === "string" ? password : null);
  }, [viewer.connect, asked]); // stable: once per mount, or once on the click

  useEffect(() => {
    if (!opened.current.code) navigate("/connections", { replace: true });
  }, [navigate]);

  // Every code on the screen (header, top bar, error details, recording name, Retry) is the one
  // this screen connected to: a connect link for another host arriving meanwhile changes the
  // address, never what the screen claims to be connected to.
  const shown = opened.current.code;
  if (!shown) return null;
  const leave = () => {
    viewer.disconnect();
    navigate("/connections");
  };
  const { password, label } = opened.current;
  if (!asked) return <LinkConfirmView code={shown} onConnect={() => setAsked(true)} onLeave={leave} />;
  return (
    <>
      {viewer.state === "connected" ? (
        <SessionLiveView viewer={viewer} code={shown} onLeave={leave} />
      ) : (
        <SessionStatusView viewer={viewer} code={shown} onLeave={leave} />
      )}
      {typeof password === "string" && password.trim() !== "" && <AutoConnectToast label={typeof label === "string" ? label : ""} />}
    </>
  );
}

function AutoConnectToast({ label }: { label: string }) {
  const { t } = useTranslation();
  const [visible, setVisible] = useState(true);
  useEffect(() => {
    const timer = window.setTimeout(() => setVisible(false), AUTO_CONNECT_TOAST_MS);
    return () => window.clearTimeout(timer);
  }, []);
  if (!visible) return null;
  const text = label.trim() ? t("saved_devices.auto_connecting_with_label", { label: label.trim() }) : t("saved_devices.auto_connecting");
  return (
    <div
      role="status"
      data-testid="auto-connect-toast"
      className="pointer-events-none fixed left-1/2 top-4 z-50 -translate-x-1/2 rounded-md bg-black/80 px-4 py-2 text-sm text-white shadow-lg"
    >
      {text}
    </div>
  );
}

function stateText(t: (key: string, o?: Record<string, unknown>) => string, viewer: ViewerClient): string {
  if (viewer.reconnectAttempt) return t("session.state_reconnecting", { ...viewer.reconnectAttempt });
  return t(`session.state_${viewer.state}`);
}

function BackButton({ onLeave, label }: { onLeave: () => void; label: string }) {
  return (
    <button
      type="button"
      onClick={onLeave}
      className="inline-flex items-center gap-1.5 rounded-sm px-2 py-1 hover:bg-white/10"
      title={label}
      data-testid="session-back"
    >
      <ArrowLeft size={16} aria-hidden="true" />
      {label}
    </button>
  );
}

/** A link from outside asked for this host: its code, and the choice to connect or go back. */
function LinkConfirmView({ code, onConnect, onLeave }: { code: string; onConnect: () => void; onLeave: () => void }) {
  const { t } = useTranslation();
  return (
    <div className="flex h-full flex-col bg-black text-white" data-testid="session-link-confirm">
      <div className="flex h-12 items-center gap-3 border-b border-white/10 px-4 text-sm">
        <BackButton onLeave={onLeave} label={t("session.back_button")} />
        <span className="font-mono">{code}</span>
      </div>
      <div className="flex flex-1 flex-col items-center justify-center gap-4 p-6 text-center">
        <h2 className="text-lg font-semibold">{t("session.link_confirm_title")}</h2>
        <p className="font-mono text-2xl" data-testid="session-link-code">
          {code}
        </p>
        <p className="max-w-md text-sm text-white/70">{t("session.link_confirm_body")}</p>
        <div className="flex gap-2">
          <button
            type="button"
            onClick={onConnect}
            className="rounded-sm bg-white px-4 py-1.5 text-sm font-medium text-black"
            data-testid="session-link-connect"
          >
            {t("session.link_confirm_connect")}
          </button>
          <button type="button" onClick={onLeave} className="rounded-sm border border-white/20 px-4 py-1.5 text-sm">
            {t("session.back_button")}
          </button>
        </div>
      </div>
    </div>
  );
}

function SessionStatusView({ viewer, code, onLeave }: { viewer: ViewerClient; code: string; onLeave: () => void }) {
  const { t } = useTranslation();
  const text = stateText(t, viewer);
  return (
    <div className="flex h-full flex-col bg-black text-white" data-testid="session-status" data-state={viewer.state}>
      <div className="flex h-12 items-center gap-3 border-b border-white/10 px-4 text-sm">
        <BackButton onLeave={onLeave} label={t("session.back_button")} />
        <span className="font-mono">{code}</span>
        <span className="text-white/60" role="status">
          {text}
        </span>
      </div>
      <div className="flex flex-1 flex-col items-center justify-center gap-3 p-6 text-center">
        {viewer.state === "error" && viewer.error ? (
          <ErrorCard error={viewer.error} code={code} onRetry={() => void viewer.connect(code)} onLeave={onLeave} />
        ) : (
          <>
            <div className="h-8 w-8 animate-spin rounded-full border-2 border-white/20 border-t-white" aria-hidden="true" />
            <p>{text}</p>
            {viewer.reconnectAttempt && <p className="text-sm text-white/60">{t("session.reconnect_hint")}</p>}
            <p className="font-mono text-sm text-white/60">{code}</p>
          </>
        )}
      </div>
    </div>
  );
}

interface ErrorView {
  title: string;
  body: string;
  /** Values for the body's placeholders. */
  bodyArgs?: Record<string, unknown>;
  retry: boolean;
  tone: "warn" | "error";
  chip: string;
  detail: { text: string } | { unknownCode: string } | null;
}

type ErrorTexts = Pick<ErrorView, "title" | "body" | "retry" | "tone">;

const SIGNALING_ERRORS = new Map<string, ErrorTexts>(Object.entries({
  host_not_found: { title: "errors.host_not_found.title", body: "errors.host_not_found.body", retry: false, tone: "warn" },
  host_id_in_use: { title: "errors.host_id_in_use.title", body: "errors.host_id_in_use.body", retry: true, tone: "warn" },
  rate_limited: { title: "errors.rate_limited.title", body: "errors.rate_limited.body", retry: false, tone: "warn" },
  idle_timeout: { title: "errors.idle_timeout.title", body: "errors.idle_timeout.body", retry: false, tone: "warn" },
  peer_not_found: { title: "errors.peer_not_found.title", body: "errors.peer_not_found.body", retry: false, tone: "warn" },
} satisfies Record<string, ErrorTexts>));

const UNKNOWN_ERROR: ErrorTexts = { title: "errors.unknown.title", body: "errors.unknown.body", retry: false, tone: "error" };

/** What the error card shows for each error. */
export function errorView(error: ViewerError, code: string): ErrorView {
  switch (error.key) {
    case "session_code_required":
      return {
        title: "errors.session_code_required.title",
        body: "errors.session_code_required.body",
        retry: false,
        tone: "warn",
        chip: error.key,
        detail: null,
      };
    case "webrtc_failed":
      return { title: "errors.webrtc_failed.title", body: "errors.webrtc_failed.body", retry: true, tone: "error", chip: error.key, detail: null };
    case "host_disconnected":
      return {
        title: "errors.host_disconnected.title",
        body: "errors.host_disconnected.body",
        retry: true,
        tone: "warn",
        chip: error.key,
        detail: null,
      };
    case "host_rejected":
      return { title: "errors.host_rejected.title", body: "errors.host_rejected.body", retry: true, tone: "warn", chip: error.key, detail: null };
    case "connect_timeout":
      return {
        title: "errors.connect_timeout.title",
        body: `errors.connect_timeout.${error.stage}`,
        bodyArgs: { seconds: error.seconds },
        retry: true,
        tone: "error",
        chip: error.key,
        detail: null,
      };
    case "config_load_failed":
      return {
        title: "errors.config_load_failed.title",
        body: "errors.config_load_failed.body",
        retry: false,
        tone: "error",
        chip: error.key,
        detail: { text: error.detail },
      };
    case "signaling": {
      const known = SIGNALING_ERRORS.get(error.code);
      if (!known) return { ...UNKNOWN_ERROR, chip: error.code, detail: { unknownCode: error.code } };
      return { ...known, chip: error.code, detail: error.code === "host_not_found" ? { text: code } : null };
    }
  }
}

function ErrorCard({ error, code, onRetry, onLeave }: { error: ViewerError; code: string; onRetry: () => void; onLeave: () => void }) {
  const { t } = useTranslation();
  const view = errorView(error, code);
  const detail = !view.detail ? null : "text" in view.detail ? view.detail.text : t("error.unknown_code", { code: view.detail.unknownCode });
  return (
    <div
      role="alert"
      data-testid="session-error"
      data-error={view.chip}
      className="w-full max-w-md overflow-hidden rounded-md border border-white/10 bg-white/5 text-left"
    >
      <div className={view.tone === "warn" ? "h-1 bg-amber-400" : "h-1 bg-red-500"} />
      <div className="flex flex-col gap-3 p-5">
        <h2 className="text-lg font-semibold">{t(view.title)}</h2>
        <p className="whitespace-pre-line text-sm text-white/80">{t(view.body, view.bodyArgs)}</p>
        {detail && <p className="break-all font-mono text-xs text-white/60">{detail}</p>}
        <div className="flex gap-2">
          {view.retry && (
            <button type="button" onClick={onRetry} className="rounded-sm bg-white px-3 py-1.5 text-sm font-medium text-black">
              {t("errors.retry")}
            </button>
          )}
          <button type="button" onClick={onLeave} className="rounded-sm border border-white/20 px-3 py-1.5 text-sm">
            {t("session.back_button")}
          </button>
        </div>
        <span className="self-start rounded-sm bg-white/10 px-1.5 py-0.5 font-mono text-xs text-white/60">{view.chip}</span>
      </div>
    </div>
  );
}
