// Recording the received video with MediaRecorder and saving it through the page's download.
//
// A recording is never dropped: stopping it, leaving the session, or the session leaving
// "connected" (a reconnect included, which takes the live view away) all save what was
// recorded. The file's extension follows the container the recorder actually wrote.
import { useCallback, useEffect, useRef, useState } from "react";
import { downloadBlob } from "./files";

export const RECORDING_MIME_TYPES: readonly string[] = ["video/webm;codecs=vp9", "video/webm;codecs=vp8", "video/webm"];
export const RECORDING_TIMESLICE_MS = 1000;
export const RECORDING_TICK_MS = 250;

export type RecordingState = "idle" | "recording" | "saving" | "error";

export interface RecorderEnv {
  MediaRecorder: {
    new (stream: MediaStream, options?: MediaRecorderOptions): MediaRecorder;
    isTypeSupported(type: string): boolean;
  } | undefined;
  now(): number;
}

const EXTENSIONS: ReadonlyArray<[string, string]> = [
  ["video/webm", ".webm"],
  ["video/x-matroska", ".mkv"],
  ["video/mp4", ".mp4"],
];

/** The file extension of a recorder's MIME type (its container, parameters ignored). */
export function recordingExtension(mimeType: string): string {
  const base = mimeType.split(";")[0].trim().toLowerCase();
  return EXTENSIONS.find(([type]) => type === base)?.[1] ?? ".webm";
}

const two = (n: number) => String(n).padStart(2, "0");

/** "vorlan-{CODE}-{YYYYMMDD}-{HHMMSS}{ext}" in local time; CODE keeps ASCII letters, digits and "-". */
export function recordingFileName(code: string, at: Date, extension = ".webm"): string {
  const clean = code.replace(/[^A-Za-z0-9-]/g, "").toUpperCase() || "session";
  const date = `${String(at.getFullYear()).padStart(4, "0")}${two(at.getMonth() + 1)}${two(at.getDate())}`;
  const time = `${two(at.getHours())}${two(at.getMinutes())}${two(at.getSeconds())}`;
  return `vorlan-${clean}-${date}-${time}${extension}`;
}

/** How long a stopping recorder may take to hand over its last chunk before what it gave is kept. */
export const RECORDING_STOP_BOUND_MS = 5000;

/** One MediaRecorder over a stream, the chunks it wrote and its start time. */
export class SessionRecorder {
  private recorder: MediaRecorder | null = null;
  private chunks: Blob[] = [];
  private startedAt = 0;
  // Settles on the recorder's own "stop" event, which comes after its last chunk. The recorder
  // also stops by itself when the stream's tracks end (the host ended the session): it is then
  // "inactive" before its last chunk arrives, so stop() waits for this rather than for the state.
  private stopped: Promise<void> = Promise.resolve();
  private failure: Error | null = null;

  constructor(private readonly env: RecorderEnv) {}

  get recording(): boolean {
    return this.recorder !== null;
  }

  start(stream: MediaStream): void {
    const MR = this.env.MediaRecorder;
    if (!MR) throw new Error("unsupported");
    if (this.recorder) throw new Error("already recording");
    if (stream.getVideoTracks().length === 0) throw new Error("stream has no video track");
    const mimeType = RECORDING_MIME_TYPES.find((t) => MR.isTypeSupported(t));
    const recorder = new MR(stream, mimeType ? { mimeType } : undefined);
    this.chunks = [];
    this.failure = null;
    recorder.ondataavailable = (e) => {
      if (e.data && e.data.size > 0) this.chunks.push(e.data);
    };
    recorder.onerror = (e) => {
      const err = (e as unknown as { error?: unknown }).error;
      this.failure = err instanceof Error ? err : new Error("MediaRecorder error");
    };
    this.stopped = new Promise((resolve) => {
      recorder.onstop = () => resolve();
    });
    recorder.start(RECORDING_TIMESLICE_MS);
    this.recorder = recorder;
    this.startedAt = this.env.now();
  }

  /** Stops and returns everything recorded as one blob of the recorder's type. */
  async stop(): Promise<{ blob: Blob; durationMs: number }> {
    const recorder = this.recorder;
    if (!recorder) throw new Error("not recording");
    this.recorder = null;
    if (recorder.state !== "inactive") recorder.stop();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const bound = new Promise<void>((resolve) => {
      timer = setTimeout(resolve, RECORDING_STOP_BOUND_MS);
    });
    try {
      await Promise.race([this.stopped, bound]);
    } finally {
      clearTimeout(timer);
    }
    const chunks = this.chunks;
    this.chunks = [];
    if (this.failure) throw this.failure;
    // An empty file would only look like a recording.
    if (chunks.length === 0) throw new Error("nothing was recorded");
    const type = recorder.mimeType || "video/webm";
    return { blob: new Blob(chunks, { type }), durationMs: this.env.now() - this.startedAt };
  }
}

export interface SessionRecording {
  state: RecordingState;
  durationMs: number;
  error: string | null;
  start(stream: MediaStream | null, code: string): void;
  /** Stops and saves; resolves to whether a file was saved. */
  stop(): Promise<boolean>;
}

function browserRecorderEnv(): RecorderEnv {
  return {
    MediaRecorder: typeof MediaRecorder === "undefined" ? undefined : MediaRecorder,
    now: () => performance.now(),
  };
}

export function useSessionRecording(
  env: RecorderEnv = browserRecorderEnv(),
  save: (blob: Blob, name: string) => void = (blob, name) => downloadBlob(blob, name),
): SessionRecording {
  const [state, setState] = useState<RecordingState>("idle");
  const [durationMs, setDuration] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const rec = useRef<{ recorder: SessionRecorder; code: string; startedAt: Date; timer: number } | null>(null);
  const mounted = useRef(true);
  const envRef = useRef(env);
  const saveRef = useRef(save);
  saveRef.current = save;

  const finish = useCallback(async (): Promise<boolean> => {
    const current = rec.current;
    if (!current) return false;
    rec.current = null;
    window.clearInterval(current.timer);
    const set = <T,>(fn: (v: T) => void, v: T) => {
      if (mounted.current) fn(v);
    };
    set(setState, "saving" as RecordingState);
    try {
      const { blob } = await current.recorder.stop();
      saveRef.current(blob, recordingFileName(current.code, current.startedAt, recordingExtension(blob.type)));
      set(setState, "idle" as RecordingState);
      return true;
    } catch (err) {
      set(setError, err instanceof Error ? err.message : String(err));
      set(setState, "error" as RecordingState);
      return false;
    } finally {
      set(setDuration, 0);
    }
  }, []);

  const start = useCallback((stream: MediaStream | null, code: string) => {
    if (rec.current) return;
    setError(null);
    const env = envRef.current;
    if (!env.MediaRecorder) {
      setError("unsupported");
      setState("error");
      return;
    }
    if (!stream) {
      setError("no_stream");
      setState("error");
      return;
    }
    const recorder = new SessionRecorder(env);
    try {
      recorder.start(stream);
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
      setState("error");
      return;
    }
    const began = env.now();
    const timer = window.setInterval(() => {
      if (mounted.current) setDuration(env.now() - began);
    }, RECORDING_TICK_MS);
    rec.current = { recorder, code, startedAt: new Date(), timer };
    setDuration(0);
    setState("recording");
  }, []);

  // leaving the view (a session that left "connected" included) saves a running recording
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      void finish();
    };
  }, [finish]);

  return { state, durationMs, error, start, stop: finish };
}
