// The quality tab: the statistics switch, the live encoder panel and the bandwidth profile.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { getBandwidthProfile, onPerf, setBandwidthProfile, type BandwidthProfile, type PerfTelemetry } from "../../bridge";
import { ChoiceButton, Checkbox, ErrorBox, SectionHeader, Separator } from "./kit";
import {
  FPS_RANGE,
  KBPS_RANGE,
  MANUAL_DEFAULTS,
  PRESET_DISPLAY,
  clampToRange,
  encoderDisplayKey,
  failureText,
  readBandwidthProfile,
  readPerf,
  readWholeNumber,
  type BandwidthPresetKey,
} from "./rules";

export function QualityTab({ showStats, onChange }: { showStats: boolean; onChange: (v: boolean) => void }) {
  const { t } = useTranslation();
  return (
    <>
      <SectionHeader title={t("settings.quality_section")} />
      <Checkbox id="quality-show-stats" checked={showStats} onChange={onChange} label={t("settings.show_stats_label")} />
      <Separator />
      <EncoderPanel />
      <Separator />
      <BandwidthPanel />
    </>
  );
}

function StatCell({ label, value, hint, testId }: { label: string; value: string; hint?: string; testId: string }) {
  return (
    <div className="rounded-sm border border-line bg-bg px-3 py-2">
      <p className="text-[11px] font-medium uppercase tracking-[0.08em] text-fg-3">{label}</p>
      <p data-testid={testId} className="font-mono text-sm text-fg">
        {value}
      </p>
      {hint ? <p className="text-xs text-fg-3">{hint}</p> : null}
    </div>
  );
}

export function EncoderCard({ perf }: { perf: PerfTelemetry }) {
  const { t, i18n } = useTranslation();
  const key = encoderDisplayKey(perf.backendLabel);
  const hw = perf.tier === "hw";
  const group = (n: number) => new Intl.NumberFormat(i18n.language).format(n);
  return (
    <div data-testid="encoder-card">
      <div className="mb-3 flex items-start justify-between gap-3">
        <div>
          <p data-testid="encoder-name" className="text-sm font-semibold text-fg">
            {key ? t(key) : perf.backendLabel}
          </p>
          <p className="font-mono text-xs text-fg-3">{perf.backendLabel}</p>
        </div>
        <span
          data-testid="encoder-tier"
          data-tier={hw ? "hw" : "sw"}
          className={
            "rounded-pill px-2.5 py-0.5 text-xs font-medium " +
            (hw ? "bg-[oklch(0.7_0.13_150_/_0.15)] text-ok" : "bg-[oklch(0.78_0.13_85_/_0.18)] text-warn")
          }
        >
          {hw ? t("settings.v2.encoder_tier_hw") : t("settings.v2.encoder_tier_sw")}
        </span>
      </div>
      <div className="grid grid-cols-2 gap-2">
        <StatCell testId="encoder-resolution" label={t("settings.v2.encoder_resolution")} value={`${perf.width}×${perf.height}`} />
        <StatCell testId="encoder-fps" label={t("settings.v2.encoder_fps")} value={`${perf.fps.toFixed(1)} / ${perf.targetFps}`} />
        <StatCell
          testId="encoder-encode-ms"
          label={t("settings.v2.encoder_encode_ms")}
          value={`${perf.encodeMsAvg.toFixed(1)} ms`}
          hint={t("settings.v2.encoder_encode_ms_peak", { ms: perf.encodeMsPeak.toFixed(1) })}
        />
        <StatCell
          testId="encoder-bitrate"
          label={t("settings.v2.encoder_bitrate")}
          value={`${perf.kbps.toFixed(0)} kbps`}
          hint={t("settings.v2.encoder_bitrate_target", { kbps: perf.targetBitrateKbps })}
        />
        <StatCell testId="encoder-frames" label={t("settings.v2.encoder_frames")} value={group(perf.framesEncoded)} />
        <StatCell testId="encoder-keyframes" label={t("settings.v2.encoder_keyframes")} value={group(perf.keyframes)} />
      </div>
      <p className="mt-3 text-xs text-fg-3">{t("settings.v2.encoder_hint")}</p>
    </div>
  );
}

export function EncoderPanel() {
  const { t } = useTranslation();
  const [perf, setPerf] = useState<PerfTelemetry | null>(null);

  useEffect(() => {
    let gone = false;
    let unlisten: (() => void) | null = null;
    void onPerf((payload) => {
      if (!gone) setPerf(readPerf(payload));
    }).then((remove) => {
      // a subscription that completes after the panel has gone is removed at once
      if (gone) remove();
      else unlisten = remove;
    });
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);

  return (
    <>
      <h3 className="mb-3 text-sm font-semibold text-fg">{t("settings.v2.encoder_section")}</h3>
      {perf ? (
        <EncoderCard perf={perf} />
      ) : (
        <div data-testid="encoder-idle" className="rounded-md border border-dashed border-line-2 px-4 py-6 text-center text-sm text-fg-2">
          {t("settings.v2.encoder_idle")}
        </div>
      )}
    </>
  );
}

const PRESETS: ReadonlyArray<BandwidthPresetKey> = ["auto", "low", "medium", "high", "manual"];

function fieldsOf(profile: BandwidthProfile): { fps: number; kbps: number } | null {
  return profile.preset === "manual" ? { fps: profile.fps, kbps: profile.bitrateKbps } : null;
}

export function BandwidthPanel() {
  const { t } = useTranslation();
  const [profile, setProfile] = useState<BandwidthProfile>({ preset: "auto" });
  const [fps, setFps] = useState<number>(MANUAL_DEFAULTS.fps);
  const [kbps, setKbps] = useState<number>(MANUAL_DEFAULTS.kbps);
  const [busy, setBusy] = useState(false);
  // Nothing can be chosen until the stored profile is known: a choice made before that would
  // be shown over by the stored one when it arrives.
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const busyRef = useRef(false);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    void (async () => {
      try {
        const loaded = readBandwidthProfile(await getBandwidthProfile());
        if (!alive.current) return;
        setProfile(loaded);
        const f = fieldsOf(loaded);
        if (f) {
          setFps(f.fps);
          setKbps(f.kbps);
        }
      } catch (err) {
        if (alive.current) setError(failureText(err));
      } finally {
        if (alive.current) setLoading(false);
      }
    })();
    return () => {
      alive.current = false;
    };
  }, []);

  // The stored profile changes only with the program's answer: a refused profile leaves the
  // old one pressed, and the manual fields show its values again.
  const save = async (next: BandwidthProfile) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setError(null);
    try {
      const stored = readBandwidthProfile(await setBandwidthProfile(next));
      if (!alive.current) return;
      setProfile(stored);
      const f = fieldsOf(stored);
      if (f) {
        setFps(f.fps);
        setKbps(f.kbps);
      }
    } catch (err) {
      if (!alive.current) return;
      setError(failureText(err));
      const f = fieldsOf(profile);
      if (f) {
        setFps(f.fps);
        setKbps(f.kbps);
      }
    } finally {
      busyRef.current = false;
      if (alive.current) setBusy(false);
    }
  };

  const choose = (key: BandwidthPresetKey) => {
    if (busyRef.current || loading) return;
    void save(key === "manual" ? { preset: "manual", fps, bitrateKbps: kbps } : { preset: key });
  };

  const leaveField = () => {
    if (busyRef.current || loading || profile.preset !== "manual") return;
    const f = clampToRange(fps, FPS_RANGE);
    const k = clampToRange(kbps, KBPS_RANGE);
    if (f === profile.fps && k === profile.bitrateKbps) {
      setFps(f);
      setKbps(k);
      return;
    }
    void save({ preset: "manual", fps: f, bitrateKbps: k });
  };

  return (
    <>
      <h3 className="mb-3 text-sm font-semibold text-fg">{t("settings.v2.bandwidth_section")}</h3>
      {error ? <ErrorBox message={error} /> : null}
      <div className="grid grid-cols-1 gap-2 sm:grid-cols-2">
        {PRESETS.map((key) => {
          const shown = key === "low" || key === "medium" || key === "high" ? PRESET_DISPLAY[key] : null;
          return (
            <ChoiceButton
              key={key}
              testId={`bandwidth-${key}`}
              pressed={profile.preset === key}
              disabled={busy || loading}
              onClick={() => choose(key)}
              label={t(`settings.v2.bandwidth_${key}`)}
              desc={t(`settings.v2.bandwidth_${key}_desc`)}
              extra={
                shown ? (
                  <span className="font-mono text-xs text-fg-3">
                    {shown.fps} fps · {shown.kbps} kbps
                  </span>
                ) : null
              }
            />
          );
        })}
      </div>
      {profile.preset === "manual" ? (
        <div className="mt-4">
          <div className="grid grid-cols-2 gap-3">
            <div className="flex flex-col gap-1">
              <label htmlFor="bandwidth-fps" className="text-xs font-medium text-fg-2">
                {t("settings.v2.bandwidth_manual_fps")}
              </label>
              <input
                id="bandwidth-fps"
                type="number"
                min={FPS_RANGE.min}
                max={FPS_RANGE.max}
                value={fps}
                disabled={busy || loading}
                onChange={(e) => setFps(readWholeNumber(e.target.value))}
                onBlur={leaveField}
                className="h-9 rounded-sm border border-line-2 bg-bg px-2 text-sm text-fg focus:shadow-focus"
              />
            </div>
            <div className="flex flex-col gap-1">
              <label htmlFor="bandwidth-kbps" className="text-xs font-medium text-fg-2">
                {t("settings.v2.bandwidth_manual_kbps")}
              </label>
              <input
                id="bandwidth-kbps"
                type="number"
                min={KBPS_RANGE.min}
                max={KBPS_RANGE.max}
                value={kbps}
                disabled={busy || loading}
                onChange={(e) => setKbps(readWholeNumber(e.target.value))}
                onBlur={leaveField}
                className="h-9 rounded-sm border border-line-2 bg-bg px-2 text-sm text-fg focus:shadow-focus"
              />
            </div>
          </div>
          <p className="mt-2 text-xs text-fg-3">
            {t("settings.v2.bandwidth_manual_range_hint", {
              fps_min: FPS_RANGE.min,
              fps_max: FPS_RANGE.max,
              kbps_min: KBPS_RANGE.min,
              kbps_max: KBPS_RANGE.max,
            })}
          </p>
        </div>
      ) : null}
      <p className="mt-4 text-xs text-fg-3">{t("settings.v2.bandwidth_next_session_hint")}</p>
    </>
  );
}
