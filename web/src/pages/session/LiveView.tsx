// The connected session: the host's picture with its top bar, tool bar and overlays.
import { useCallback, useEffect, useRef, useState, type ReactNode, type SyntheticEvent } from "react";
import {
  ArrowLeft,
  Circle,
  ClipboardCopy,
  FileUp,
  Gauge,
  Hand,
  Monitor,
  MousePointer2,
  MessageSquare,
  Mic,
  PenLine,
  PhoneOff,
  Radio,
  Settings,
  X,
  ChevronDown,
  ChevronUp,
} from "lucide-react";
import { useTranslation } from "react-i18next";
import { ErrorBoundary } from "../../shared/ErrorBoundary";
import type { MonitorInfo } from "../../bridge";
import { scaleModeClass, useSettings, type ScaleMode } from "../../shared/settings";
import { formatBytes, transferProgress, type FileTransfer } from "../../viewer/files";
import { installViewerDropListener } from "../../viewer/dropListener";
import { isDesktop } from "../../bridge";
import { useSessionRecording } from "../../viewer/recording";
import {
  TONE_CLASS,
  formatBitrate,
  latencyEstimate,
  tone,
  useLatencyStamp,
  useSessionStats,
  type SessionStats,
} from "../../viewer/stats";
import { useViewerInput } from "../../viewer/useViewerInput";
import type { ViewerClient } from "../../viewer/useViewerSession";

export const TOAST_MS = 2500;
export const RIPPLE_MS = 600;
const HALO_RADIUS = 56;

type T = (key: string, o?: Record<string, unknown>) => string;

/** "mm:ss", or "h:mm:ss" from one hour on, of whole seconds. */
export function formatDuration(totalSeconds: number): string {
  const s = Math.max(0, Math.floor(totalSeconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const pad = (n: number) => String(n).padStart(2, "0");
  return h > 0 ? `${h}:${pad(m)}:${pad(s % 60)}` : `${pad(m)}:${pad(s % 60)}`;
}

/** The picker's button sizes: 200 px for the widest monitor, at least 32 x 24, half height. */
export function monitorThumbSize(monitors: readonly MonitorInfo[], m: MonitorInfo): { width: number; height: number } {
  const widest = Math.max(1, ...monitors.map((x) => x.width));
  const s = 200 / widest;
  return { width: Math.max(32, Math.round(m.width * s)), height: Math.max(24, Math.round(m.height * s * 0.5)) };
}

const CLIPBOARD_FAILURE_TOASTS = {
  empty: "session.clipboard_send_empty",
  permission: "session.clipboard_send_permission",
  unavailable: "session.clipboard_send_unavailable",
  // the text could not go: sending is not available right now
  closed: "session.clipboard_send_unavailable",
} as const;

/** The clipboard toast's preview: the first 24 characters, with "…" when the text is longer. */
export function clipboardPreview(text: string): string {
  return text.length > 24 ? `${text.slice(0, 24)}…` : text;
}

function useToast(): [string | null, (text: string) => void] {
  const [toast, setToast] = useState<{ text: string; seq: number } | null>(null);
  useEffect(() => {
    if (!toast) return;
    const timer = window.setTimeout(() => setToast(null), TOAST_MS);
    return () => window.clearTimeout(timer);
  }, [toast]);
  const show = useCallback((text: string) => setToast((old) => ({ text, seq: (old?.seq ?? 0) + 1 })), []);
  return [toast?.text ?? null, show];
}

function useElapsedSeconds(connected: boolean): number {
  const [seconds, setSeconds] = useState(0);
  useEffect(() => {
    setSeconds(0);
    if (!connected) return;
    const began = Date.now();
    const timer = window.setInterval(() => setSeconds(Math.floor((Date.now() - began) / 1000)), 1000);
    return () => window.clearInterval(timer);
  }, [connected]);
  return seconds;
}

export function SessionLiveView({ viewer, code, onLeave }: { viewer: ViewerClient; code: string; onLeave: () => void }) {
  const { t } = useTranslation();
  const [settings, updateSettings] = useSettings();
  const videoRef = useRef<HTMLVideoElement>(null);
  const handlers = useViewerInput(viewer, videoRef, settings.scaleMode, true);
  const [toast, showToast] = useToast();
  const [pickerOpen, setPickerOpen] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [dragOver, setDragOver] = useState(false);
  const highlight = useCursorHighlight();
  const recording = useSessionRecording();
  const barStats = useSessionStats(viewer.getStats, true);
  const panelStats = useSessionStats(viewer.getStats, settings.showStats);
  const measured = useLatencyStamp(videoRef, settings.showStats);
  const elapsed = useElapsedSeconds(viewer.state === "connected");
  const sendFile = viewer.sendFile;

  // the picture's own size, for "actual"
  const actual = settings.scaleMode === "actual";
  const [picture, setPicture] = useState<{ width: number; height: number } | null>(null);
  const notePicture = useCallback((e: SyntheticEvent<HTMLVideoElement>) => {
    const { videoWidth: width, videoHeight: height } = e.currentTarget;
    setPicture((old) => (width > 0 && height > 0 && (old?.width !== width || old?.height !== height) ? { width, height } : old));
  }, []);
  // The wheel over the picture goes to the host; it must not scroll the area as well.
  const scrollerRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const scroller = scrollerRef.current;
    if (!scroller) return;
    const hold = (e: globalThis.WheelEvent) => {
      if (e.target === videoRef.current) e.preventDefault();
    };
    scroller.addEventListener("wheel", hold, { passive: false });
    return () => scroller.removeEventListener("wheel", hold);
  }, []);

  // the host's user refused a request for control
  const deniedSeen = useRef(viewer.controlDenied);
  useEffect(() => {
    if (viewer.controlDenied > deniedSeen.current) showToast(t("session.control_denied_toast"));
    deniedSeen.current = viewer.controlDenied;
  }, [viewer.controlDenied, showToast, t]);

  useEffect(() => {
    const video = videoRef.current;
    if (video && video.srcObject !== viewer.videoStream) video.srcObject = viewer.videoStream;
  }, [viewer.videoStream]);

  // recording feedback
  const prevRecState = useRef(recording.state);
  useEffect(() => {
    const prev = prevRecState.current;
    prevRecState.current = recording.state;
    if (prev === recording.state) return;
    if (recording.state === "recording") showToast(t("session.recording_start_toast"));
    else if (recording.state === "error") {
      const reason = recording.error ?? "";
      showToast(
        reason === "no_stream"
          ? t("session.recording_no_stream")
          : reason === "unsupported"
            ? t("session.recording_unsupported")
            : t("session.recording_failed_toast", { reason }),
      );
    }
  }, [recording.state, recording.error, showToast, t]);

  const send = useCallback(
    (files: Array<File>) => {
      for (const file of files) {
        sendFile(file).catch((err: unknown) => {
          console.warn("[vorlan] sendFile error:", err);
          showToast(t("session.sendfile_failed", { name: file.name || t("session.drop_unknown_name") }));
        });
      }
    },
    [sendFile, showToast, t],
  );

  // the desktop program's window drops
  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let gone = false;
    void installViewerDropListener({
      onDrop: (first, more) =>
        showToast(t("session.drop_received", { name: first || t("session.drop_unknown_name"), extra: more > 0 ? ` (+${more})` : "" })),
      onReadFailed: (name) => showToast(t("session.drop_read_failed", { name })),
      onFiles: send,
      onInstallError: () => showToast(t("session.drag_drop_install_failed")),
    }).then((u) => {
      if (gone) u();
      else unlisten = u;
    });
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [send, showToast, t]);

  const leave = async () => {
    if (recording.state === "recording") {
      showToast(t("session.recording_saved_toast"));
      await recording.stop().catch(() => false);
    }
    onLeave();
  };

  const clipboard = async () => {
    const r = await viewer.sendClipboard();
    if (!r.ok) {
      showToast(t(CLIPBOARD_FAILURE_TOASTS[r.reason]));
      return;
    }
    showToast(t(r.truncated ? "session.clipboard_send_truncated" : "session.clipboard_send_done", { preview: clipboardPreview(r.text) }));
  };

  const record = () => {
    if (recording.state === "recording") {
      void recording.stop();
      showToast(t("session.recording_saved_toast"));
    } else if (recording.state === "saving") {
      showToast(t("session.recording_saving_toast"));
    } else {
      recording.start(viewer.videoStream, code);
    }
  };

  const recordingBusy = recording.state === "recording" || recording.state === "saving";

  const tools: Tool[] = [
    { id: "annotate", label: t("session.tool_annotate"), icon: <PenLine size={18} />, stub: true },
    {
      id: "cursor",
      label: t(highlight.on ? "session.tool_cursor_off" : "session.tool_cursor"),
      icon: <MousePointer2 size={18} />,
      dot: highlight.on ? "amber" : undefined,
      onPress: () => {
        showToast(t(highlight.on ? "session.cursor_off_toast" : "session.cursor_on_toast"));
        highlight.toggle();
      },
    },
    { id: "voice", label: t("session.tool_voice"), icon: <Mic size={18} />, stub: true },
    { id: "chat", label: t("session.tool_chat"), icon: <MessageSquare size={18} />, stub: true },
    {
      id: "record",
      label: t(recordingBusy ? "session.tool_record_stop" : "session.tool_record"),
      icon: <Circle size={18} />,
      dot: recordingBusy ? "red" : undefined,
      onPress: record,
    },
    { id: "bandwidth", label: t("session.tool_bandwidth"), icon: <Gauge size={18} />, stub: true },
    {
      id: "monitors",
      label: t("session.tool_monitors"),
      icon: <Monitor size={18} />,
      badge: viewer.monitors.length > 1 ? String(viewer.monitors.length) : undefined,
      pressed: pickerOpen,
      onPress: () => {
        if (viewer.monitors.length >= 2) setPickerOpen((o) => !o);
        else showToast(t("session.monitors_none"));
      },
    },
    { id: "file", label: t("session.tool_file"), icon: <FileUp size={18} />, onPress: () => showToast(t("session.tool_file_hint")) },
    { id: "clipboard", label: t("session.tool_clipboard"), icon: <ClipboardCopy size={18} />, onPress: () => void clipboard() },
    {
      id: "request_control",
      label: t("session.tool_request_control"),
      icon: <Hand size={18} />,
      onPress: () => {
        viewer.requestControl();
        showToast(t("session.request_control_toast"));
      },
    },
    { id: "settings", label: t("session.tool_settings"), icon: <Settings size={18} />, onPress: () => setSettingsOpen(true) },
    { id: "disconnect", label: t("session.tool_disconnect"), icon: <PhoneOff size={18} />, danger: true, onPress: () => void leave() },
  ];

  return (
    <div className="flex h-full flex-col bg-black text-white" data-testid="session-live" data-state={viewer.state}>
      <SessionTopBar
        t={t}
        code={code}
        viewer={viewer}
        stats={barStats}
        elapsed={elapsed}
        recording={recordingBusy ? recording.durationMs : null}
        onLeave={() => void leave()}
      />
      <div
        className="relative min-h-0 flex-1 overflow-hidden"
        data-testid="session-area"
        onDragOver={(e) => {
          e.preventDefault();
          setDragOver(true);
        }}
        onDragLeave={() => setDragOver(false)}
        onDrop={(e) => {
          e.preventDefault();
          setDragOver(false);
          // inside the desktop program the window's own drop event brings the files
          if (!isDesktop()) send(Array.from(e.dataTransfer?.files ?? []));
        }}
      >
        {/* In "actual" the picture keeps its own size and the area scrolls to each of its edges;
            the video element is then exactly the picture, so a pointer maps one to one. The
            same elements in every mode, so the video keeps its stream across a change. */}
        <div
          ref={scrollerRef}
          data-testid="session-scroller"
          className={actual ? "absolute inset-0 overflow-auto" : "absolute inset-0 overflow-hidden"}
        >
          <div className={actual ? "flex min-h-full min-w-full w-max items-center justify-center" : "h-full w-full"}>
            <video
              ref={videoRef}
              data-testid="session-video"
              data-scale={settings.scaleMode}
              className={`block cursor-none ${actual && picture ? "" : "h-full w-full"} ${scaleModeClass(settings.scaleMode)}`}
              style={actual && picture ? { width: picture.width, height: picture.height } : undefined}
              autoPlay
              playsInline
              muted
              tabIndex={0}
              onLoadedMetadata={notePicture}
              onResize={notePicture}
              {...handlers}
              onPointerMove={(e) => {
                handlers.onPointerMove(e);
                highlight.move(e);
              }}
              onMouseDown={(e) => {
                handlers.onMouseDown(e);
                highlight.down(e);
              }}
            />
          </div>
        </div>
        {viewer.videoStalled && (
          <div
            role="status"
            data-testid="video-stalled"
            className="pointer-events-none absolute left-1/2 top-4 -translate-x-1/2 rounded-md bg-amber-500/90 px-3 py-1.5 text-sm text-black"
          >
            {t("session.video_stalled")}
          </div>
        )}
        {dragOver && (
          <div
            data-testid="drop-overlay"
            className="pointer-events-none absolute inset-4 flex items-center justify-center rounded-md border-2 border-dashed border-sky-400 bg-sky-500/20 text-lg"
          >
            {t("viewer.video.drop_file_overlay")}
          </div>
        )}
        {settings.showStats && (
          <ErrorBoundary name="stats" variant="part">
            <StatsOverlay t={t} stats={panelStats} measured={measured} />
          </ErrorBoundary>
        )}
        <ErrorBoundary name="transfers" variant="part">
          <TransferList t={t} rows={viewer.fileTransfers} />
        </ErrorBoundary>
        <SessionToolbar t={t} tools={tools} showToast={showToast} />
        <CursorHighlightLayer highlight={highlight} />
        {pickerOpen && viewer.monitors.length >= 2 && (
          <ErrorBoundary name="monitor-picker" variant="part" resetKey={viewer.monitors}>
          <MonitorPicker
            t={t}
            monitors={viewer.monitors}
            active={viewer.activeMonitorIndex}
            onPick={(index) => {
              viewer.selectMonitor(index);
              setPickerOpen(false);
            }}
            onClose={() => setPickerOpen(false)}
          />
          </ErrorBoundary>
        )}
        {toast && (
          <div
            role="status"
            data-testid="session-toast"
            className="pointer-events-none absolute bottom-6 left-1/2 -translate-x-1/2 rounded-md bg-black/80 px-4 py-2 text-sm shadow-lg"
          >
            {toast}
          </div>
        )}
      </div>
      {settingsOpen && (
        <SessionQuickSettings
          t={t}
          scaleMode={settings.scaleMode}
          showStats={settings.showStats}
          onScale={(scaleMode) => updateSettings({ scaleMode })}
          onStats={(showStats) => updateSettings({ showStats })}
          onClose={() => setSettingsOpen(false)}
        />
      )}
    </div>
  );
}

// ---- top bar ----

function SessionTopBar({
  t,
  code,
  viewer,
  stats,
  elapsed,
  recording,
  onLeave,
}: {
  t: T;
  code: string;
  viewer: ViewerClient;
  stats: SessionStats;
  elapsed: number;
  recording: number | null;
  onLeave: () => void;
}) {
  const connected = viewer.state === "connected";
  return (
    <div className="flex h-11 shrink-0 items-center gap-3 border-b border-white/10 px-3 text-sm" data-testid="session-topbar">
      <button
        type="button"
        onClick={onLeave}
        title={t("session.back_button")}
        className="inline-flex items-center gap-1.5 rounded-sm px-2 py-1 hover:bg-white/10"
        data-testid="session-back"
      >
        <ArrowLeft size={16} aria-hidden="true" />
        <span className="hidden sm:inline">{t("session.back_short")}</span>
      </button>
      <span className="text-white/30">·</span>
      <span className="text-white/70">{t("session.transport_p2p")}</span>
      <span data-testid="session-rtt" className={stats.rttMs === null ? "text-white/50" : TONE_CLASS[tone(stats.rttMs, 50, 150)]}>
        {stats.rttMs === null ? "—" : t("connections.rtt_value", { rtt: stats.rttMs })}
      </span>
      {stats.bitrateKbps !== null && (
        <span data-testid="session-bitrate" className="text-white/70">
          {formatBitrate(stats.bitrateKbps)}
        </span>
      )}
      <div className="ml-auto flex items-center gap-3">
        {recording !== null && (
          <span className="flex items-center gap-1.5 text-red-400" data-testid="session-rec">
            <span className="h-2 w-2 animate-pulse rounded-full bg-red-500" />
            {`REC · ${formatDuration(recording / 1000)}`}
          </span>
        )}
        <span className="font-mono text-white/70" data-testid="session-elapsed">
          {formatDuration(elapsed)}
        </span>
        <span className="font-mono" data-testid="session-code">
          {code}
        </span>
        <span className="flex items-center gap-1.5 text-white/60" data-testid="session-channel" data-dc={viewer.dcState}>
          <Radio size={14} className={connected ? "text-emerald-400" : "text-amber-400"} aria-hidden="true" />
          {connected ? t("session.dc_open", { dc: viewer.dcState }) : t(`session.state_${viewer.state}`)}
        </span>
      </div>
    </div>
  );
}

// ---- tool bar ----

interface Tool {
  id: string;
  label: string;
  icon: ReactNode;
  stub?: boolean;
  dot?: "amber" | "red";
  badge?: string;
  pressed?: boolean;
  danger?: boolean;
  onPress?: () => void;
}

function SessionToolbar({ t, tools, showToast }: { t: T; tools: Tool[]; showToast: (text: string) => void }) {
  return (
    <div
      role="toolbar"
      aria-label={t("session.tools_aria")}
      aria-orientation="vertical"
      className="absolute right-3 top-1/2 z-10 flex -translate-y-1/2 flex-col gap-1 rounded-md bg-black/70 p-1 shadow-lg"
      data-testid="session-toolbar"
    >
      {tools.map((tool) => {
        const title = tool.stub ? t("session.tool_stub_tooltip", { name: tool.label }) : tool.label;
        return (
          <button
            key={tool.id}
            type="button"
            title={title}
            aria-label={tool.label}
            aria-pressed={tool.pressed}
            data-testid={`tool-${tool.id}`}
            onClick={() => (tool.stub ? showToast(t("session.tool_stub_toast", { name: tool.label })) : tool.onPress?.())}
            className={`relative flex h-9 w-9 items-center justify-center rounded-sm hover:bg-white/10 ${tool.stub ? "opacity-50" : ""} ${
              tool.danger ? "text-red-400" : ""
            } ${tool.pressed ? "bg-white/20" : ""}`}
          >
            {tool.icon}
            {tool.stub && <span className="absolute right-1 top-1 h-1.5 w-1.5 rounded-full bg-amber-400" />}
            {tool.dot === "amber" && <span className="absolute right-1 top-1 h-1.5 w-1.5 rounded-full bg-amber-400" />}
            {tool.dot === "red" && <span className="absolute right-1 top-1 h-2 w-2 animate-pulse rounded-full bg-red-500" />}
            {tool.badge && <span className="absolute -right-1 -top-1 rounded-full bg-sky-500 px-1 text-[10px] leading-4">{tool.badge}</span>}
          </button>
        );
      })}
    </div>
  );
}

// ---- monitor picker ----

function MonitorPicker({
  t,
  monitors,
  active,
  onPick,
  onClose,
}: {
  t: T;
  monitors: MonitorInfo[];
  active: number;
  onPick: (index: number) => void;
  onClose: () => void;
}) {
  return (
    <div role="dialog" aria-label={t("session.monitors_title")} data-testid="monitor-picker" className="absolute right-16 top-2 z-20 rounded-md bg-neutral-900 p-3 shadow-xl">
      <div className="mb-2 flex items-center justify-between gap-4 text-sm">
        <span>{t("session.monitors_title")}</span>
        <button type="button" aria-label={t("settings.close_aria")} onClick={onClose} className="rounded-sm p-1 hover:bg-white/10">
          <X size={14} />
        </button>
      </div>
      <div className="flex flex-wrap items-end gap-2">
        {monitors.map((m) => {
          const size = monitorThumbSize(monitors, m);
          const suffix = m.isPrimary ? t("viewer.video.monitor_primary_suffix") : "";
          return (
            <button
              key={m.index}
              type="button"
              data-testid={`monitor-${m.index}`}
              data-active={m.index === active ? "true" : "false"}
              title={`${m.name} · ${m.width}×${m.height}${suffix}`}
              onClick={() => onPick(m.index)}
              style={{ width: size.width, height: size.height }}
              className={`relative flex items-center justify-center rounded-sm border text-[10px] ${
                m.index === active ? "border-sky-400 bg-sky-500/30" : "border-white/20 bg-white/5"
              }`}
            >
              {`${m.width}×${m.height}`}
              {m.isPrimary && <span className="absolute left-0.5 top-0.5 text-[9px]">1°</span>}
            </button>
          );
        })}
      </div>
    </div>
  );
}

// ---- quick settings ----

const SCALE_MODES: ReadonlyArray<[ScaleMode, string]> = [
  ["fit", "settings.scale_fit"],
  ["fill", "settings.scale_fill"],
  ["actual", "settings.scale_actual"],
];

function SessionQuickSettings({
  t,
  scaleMode,
  showStats,
  onScale,
  onStats,
  onClose,
}: {
  t: T;
  scaleMode: ScaleMode;
  showStats: boolean;
  onScale: (m: ScaleMode) => void;
  onStats: (on: boolean) => void;
  onClose: () => void;
}) {
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/60" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div role="dialog" aria-modal="true" aria-label={t("settings.v2.title")} data-testid="session-settings" className="w-80 rounded-md bg-neutral-900 p-4 text-sm shadow-xl">
        <div className="mb-3 flex items-center justify-between">
          <h2 className="font-semibold">{t("settings.v2.title")}</h2>
          <button type="button" aria-label={t("settings.close_aria")} onClick={onClose} className="rounded-sm p-1 hover:bg-white/10">
            <X size={14} />
          </button>
        </div>
        <p className="mb-2 text-white/60">{t("settings.scaling_section")}</p>
        <div className="mb-4 flex gap-2">
          {SCALE_MODES.map(([mode, key]) => (
            <button
              key={mode}
              type="button"
              aria-pressed={scaleMode === mode}
              data-testid={`scale-${mode}`}
              onClick={() => onScale(mode)}
              className={`flex-1 rounded-sm border px-2 py-1 ${scaleMode === mode ? "border-sky-400 bg-sky-500/30" : "border-white/20"}`}
            >
              {t(key)}
            </button>
          ))}
        </div>
        <label className="flex items-center gap-2">
          <input type="checkbox" data-testid="show-stats" checked={showStats} onChange={(e) => onStats(e.target.checked)} />
          {t("settings.show_stats_label")}
        </label>
      </div>
    </div>
  );
}

// ---- statistics panel ----

function StatsRow({ label, value, className }: { label: string; value: string; className?: string }) {
  return (
    <div className="flex justify-between gap-4 whitespace-pre">
      <span className="text-white/60">{label}</span>
      <span className={className ?? "text-white"}>{value}</span>
    </div>
  );
}

export function StatsOverlay({ t, stats, measured }: { t: T; stats: SessionStats; measured: number | null }) {
  const dash = "—";
  const est = latencyEstimate(stats);
  const problems = (stats.framesDropped ?? 0) > 0 || (stats.freezeCount ?? 0) > 0;
  return (
    <div data-testid="stats-overlay" className="pointer-events-none absolute left-3 top-3 z-10 min-w-56 rounded-md bg-black/70 p-2 font-mono text-xs">
      <StatsRow
        label={t("viewer.stats.rtt")}
        value={stats.rttMs === null ? dash : `${stats.rttMs} ms`}
        className={stats.rttMs === null ? undefined : TONE_CLASS[tone(stats.rttMs, 50, 150)]}
      />
      <StatsRow label={t("viewer.stats.bitrate")} value={stats.bitrateKbps === null ? dash : formatBitrate(stats.bitrateKbps)} />
      <StatsRow
        label={t("viewer.stats.loss")}
        value={stats.packetLossPct === null ? dash : `${stats.packetLossPct.toFixed(1)}%`}
        className={stats.packetLossPct === null ? undefined : TONE_CLASS[tone(stats.packetLossPct, 1, 5)]}
      />
      <StatsRow label={t("viewer.stats.fps")} value={stats.fps === null ? dash : String(stats.fps)} />
      {stats.resolution && <StatsRow label={t("viewer.stats.resolution")} value={`${stats.resolution.width}×${stats.resolution.height}`} />}
      <div className="my-1 border-t border-white/20" />
      {measured !== null && (
        <div data-testid="stats-glass">
          <StatsRow label={t("viewer.stats.glass_to_glass")} value={`${measured} ms`} className={TONE_CLASS[tone(measured, 80, 150)]} />
        </div>
      )}
      <StatsRow label={t("viewer.stats.latency_est")} value={est === null ? dash : `${est} ms`} className={est === null ? undefined : TONE_CLASS[tone(est, 60, 120)]} />
      <StatsRow label="  ↳ RTT/2" value={stats.rttMs === null ? dash : `${Math.round(stats.rttMs / 2)} ms`} />
      <StatsRow label={t("viewer.stats.jitter_buffer")} value={stats.jitterBufferMs === null ? dash : `${stats.jitterBufferMs} ms`} />
      <StatsRow label={t("viewer.stats.decode")} value={stats.decodeMsAvg === null ? dash : `${stats.decodeMsAvg} ms`} />
      {problems && <div className="my-1 border-t border-white/20" />}
      {(stats.framesDropped ?? 0) > 0 && <StatsRow label={t("viewer.stats.dropped")} value={String(stats.framesDropped)} className="text-amber-400" />}
      {(stats.freezeCount ?? 0) > 0 && (
        <StatsRow label={t("viewer.stats.freezes")} value={`${stats.freezeCount}× / ${stats.freezeMs ?? 0} ms`} className="text-red-400" />
      )}
    </div>
  );
}

// ---- transfers ----

export function transferLabel(t: T, row: FileTransfer): string {
  switch (row.status) {
    case "offering":
      return t("viewer.transfer.offering");
    case "uploading":
      return `${transferProgress(row)}%`;
    case "waiting_complete":
      return t("viewer.transfer.verifying");
    case "done":
      return t("viewer.transfer.done");
    default:
      return row.error || t("viewer.transfer.generic_error");
  }
}

const TRANSFER_COLOURS = {
  done: { text: "text-emerald-400", bar: "bg-emerald-500" },
  error: { text: "text-red-400", bar: "bg-red-500" },
  busy: { text: "text-sky-400", bar: "bg-sky-500" },
};

function TransferList({ t, rows }: { t: T; rows: FileTransfer[] }) {
  const [collapsed, setCollapsed] = useState(false);
  if (rows.length === 0) return null;
  return (
    <div className="absolute bottom-3 left-3 z-10 flex w-72 flex-col gap-2" data-testid="transfer-list">
      <button
        type="button"
        className="flex items-center justify-between rounded-md bg-black/75 px-2 py-1 text-xs"
        data-testid="transfer-list-toggle"
        aria-expanded={!collapsed}
        title={collapsed ? t("viewer.transfer.show") : t("viewer.transfer.hide")}
        onClick={() => setCollapsed((c) => !c)}
      >
        <span>{t("viewer.transfer.list_title", { count: rows.length })}</span>
        {collapsed ? <ChevronUp className="h-3 w-3" /> : <ChevronDown className="h-3 w-3" />}
      </button>
      {!collapsed && (
        <div className="flex max-h-[40vh] flex-col gap-2 overflow-y-auto">
          {rows.map((row) => {
            const colour = row.status === "done" ? TRANSFER_COLOURS.done : row.status === "error" ? TRANSFER_COLOURS.error : TRANSFER_COLOURS.busy;
            return (
              <div
                key={row.id}
                className="rounded-md bg-black/75 p-2 text-xs"
                data-testid="transfer-row"
                data-direction={row.direction}
                data-status={row.status}
              >
                <div className="flex justify-between gap-2">
                  <span className="truncate" data-testid="transfer-name">
                    {row.filename}
                  </span>
                  <span className={colour.text} data-testid="transfer-label">
                    {transferLabel(t, row)}
                  </span>
                </div>
                <div className="my-1 h-1 rounded-full bg-white/10">
                  <div className={`h-1 rounded-full ${colour.bar}`} style={{ width: `${transferProgress(row)}%` }} />
                </div>
                <div className="text-white/50">{`${formatBytes(row.bytesSent)} / ${formatBytes(row.size)}`}</div>
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}

// ---- cursor highlight ----

interface Highlight {
  on: boolean;
  toggle(): void;
  move(e: { clientX: number; clientY: number; currentTarget: Element }): void;
  down(e: { clientX: number; clientY: number; currentTarget: Element }): void;
  canvas: React.MutableRefObject<HTMLCanvasElement | null>;
}

function useCursorHighlight(): Highlight {
  const [on, setOn] = useState(false);
  const canvas = useRef<HTMLCanvasElement | null>(null);
  const state = useRef<{ pos: { x: number; y: number } | null; ripples: Array<{ x: number; y: number; at: number }>; frame: number | null }>({
    pos: null,
    ripples: [],
    frame: null,
  });
  const onRef = useRef(on);
  onRef.current = on;

  const draw = useCallback(() => {
    const s = state.current;
    s.frame = null;
    const c = canvas.current;
    const ctx = c?.getContext("2d");
    if (!c || !ctx) return;
    const { width, height } = c.getBoundingClientRect();
    if (c.width !== Math.round(width) || c.height !== Math.round(height)) {
      c.width = Math.round(width);
      c.height = Math.round(height);
    }
    ctx.clearRect(0, 0, c.width, c.height);
    const now = performance.now();
    if (s.pos) {
      const g = ctx.createRadialGradient(s.pos.x, s.pos.y, 0, s.pos.x, s.pos.y, HALO_RADIUS);
      g.addColorStop(0, "rgba(255,213,82,0.55)");
      g.addColorStop(0.55, "rgba(255,213,82,0.18)");
      g.addColorStop(1, "rgba(255,213,82,0)");
      ctx.fillStyle = g;
      ctx.beginPath();
      ctx.arc(s.pos.x, s.pos.y, HALO_RADIUS, 0, Math.PI * 2);
      ctx.fill();
    }
    s.ripples = s.ripples.filter((r) => now - r.at < RIPPLE_MS);
    for (const r of s.ripples) {
      const p = Math.min(1, (now - r.at) / RIPPLE_MS);
      ctx.strokeStyle = `rgba(255,213,82,${0.85 * (1 - p)})`;
      ctx.lineWidth = 2 - 1.5 * p;
      ctx.beginPath();
      ctx.arc(r.x, r.y, 4 + 92 * p, 0, Math.PI * 2);
      ctx.stroke();
    }
    if (s.ripples.length) s.frame = requestAnimationFrame(draw);
  }, []);

  const schedule = useCallback(() => {
    if (state.current.frame === null) state.current.frame = requestAnimationFrame(draw);
  }, [draw]);

  const clear = useCallback(() => {
    const s = state.current;
    if (s.frame !== null) cancelAnimationFrame(s.frame);
    s.frame = null;
    s.pos = null;
    s.ripples = [];
    const c = canvas.current;
    c?.getContext("2d")?.clearRect(0, 0, c.width, c.height);
  }, []);

  useEffect(() => clear, [clear]);

  const at = (e: { clientX: number; clientY: number; currentTarget: Element }) => {
    const r = e.currentTarget.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  };
  return {
    on,
    canvas,
    toggle: () => {
      if (onRef.current) clear();
      setOn(!onRef.current);
    },
    move: (e) => {
      if (!onRef.current) return;
      state.current.pos = at(e);
      schedule();
    },
    down: (e) => {
      if (!onRef.current) return;
      state.current.ripples.push({ ...at(e), at: performance.now() });
      schedule();
    },
  };
}

function CursorHighlightLayer({ highlight }: { highlight: Highlight }) {
  return <canvas ref={highlight.canvas} className="pointer-events-none absolute inset-0 h-full w-full" aria-hidden="true" data-testid="cursor-highlight" />;
}
