import { useEffect, useMemo, useRef, useState, type FormEvent, type ReactNode } from "react";
import { Monitor, Plus, Power, Radio, Search, Trash2, X, Zap } from "lucide-react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";
import { getAppInfo } from "../bridge";
import { warmPasswordProof } from "../viewer/proofWarmup";
import {
  connectionStats,
  forgetHistoryEntry,
  isDemoPeersEnabled,
  loadHistory,
  relativeTime,
  withPresence,
  type Peer,
  type PresenceStatus,
  type Statistic,
} from "../history";

export type GreetingSlot = "morning" | "afternoon" | "evening" | "night";

/** The part of the day for a local hour. */
export function greetingSlot(hour: number): GreetingSlot {
  if (hour >= 5 && hour <= 11) return "morning";
  if (hour >= 12 && hour <= 17) return "afternoon";
  if (hour >= 18 && hour <= 22) return "evening";
  return "night";
}

export const SEARCH_DELAY_MS = 150;

/** The session route for a code, with the PIN in the navigation state when one was given. */
export function sessionTarget(code: string, password?: string): { to: string; state?: { password: string } } {
  const to = `/session?code=${encodeURIComponent(code)}`;
  return password ? { to, state: { password } } : { to };
}

/** Quick connect's code: trimmed and upper-cased; valid from 9 characters on. */
export function quickConnectCode(text: string): string | null {
  const code = text.trim().toUpperCase();
  return code.length >= 9 ? code : null;
}

/** A PIN as typed, without blanks and dashes. */
export function cleanPin(text: string): string {
  return text.replace(/[\s-]+/g, "");
}

/** True when the peer matches the lower-cased, trimmed query. */
export function peerMatches(peer: Peer, query: string): boolean {
  if (!query) return true;
  return [peer.code, peer.label, peer.presence.device].some((field) => field?.toLowerCase().includes(query));
}

type Filter = "all" | PresenceStatus;

const FILTERS: ReadonlyArray<readonly [Filter, string]> = [
  ["all", "connections.filter_all"],
  ["online", "connections.filter_online"],
  ["offline", "connections.filter_offline"],
  ["paired", "connections.filter_paired"],
];

export function ConnectionsPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const demo = isDemoPeersEnabled();
  const [peers, setPeers] = useState<Peer[]>(() => withPresence(loadHistory(), demo));
  const [stats, setStats] = useState<Statistic[]>(() => connectionStats(demo));
  const [hostAvailable, setHostAvailable] = useState(false);
  const [typed, setTyped] = useState("");
  const [query, setQuery] = useState("");
  const [filter, setFilter] = useState<Filter>("all");
  const [dialogOpen, setDialogOpen] = useState(false);

  useEffect(() => {
    let alive = true;
    getAppInfo()
      .then((info) => alive && setHostAvailable(info.hostAvailable === true))
      .catch(() => alive && setHostAvailable(false));
    return () => {
      alive = false;
    };
  }, []);

  useEffect(() => {
    const timer = setTimeout(() => setQuery(typed.trim().toLowerCase()), SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [typed]);

  const counts = useMemo(() => {
    const c = { all: peers.length, online: 0, offline: 0, paired: 0 };
    for (const p of peers) c[p.presence.status]++;
    return c;
  }, [peers]);

  const shown = peers.filter((p) => (filter === "all" || p.presence.status === filter) && peerMatches(p, query));
  const cards = shown.filter((p) => p.presence.status !== "offline");
  const rows = shown.filter((p) => p.presence.status === "offline");

  const connect = (code: string, password?: string) => {
    const target = sessionTarget(code, password);
    navigate(target.to, target.state ? { state: target.state } : undefined);
  };
  const forget = (code: string) => {
    forgetHistoryEntry(code);
    setPeers(withPresence(loadHistory(), isDemoPeersEnabled()));
    setStats(connectionStats(isDemoPeersEnabled()));
  };

  const slot = greetingSlot(new Date().getHours());
  return (
    <div className="p-8">
      <header className="mb-8 flex flex-wrap items-start justify-between gap-4">
        <div>
          <h1 className="font-serif text-4xl text-fg">{t(`connections.greeting_${slot}`)}</h1>
          <p className="mt-2 text-sm text-fg-2">{t("connections.greeting_hint")}</p>
        </div>
        <div className="flex flex-wrap gap-2">
          <button type="button" className={primaryButton} onClick={() => setDialogOpen(true)} data-testid="quick-connect-button">
            <Zap size={16} aria-hidden="true" />
            {t("connections.quick_connect_button")}
          </button>
          {hostAvailable ? (
            <button type="button" className={secondaryButton} onClick={() => navigate("/pairing")}>
              <Radio size={16} aria-hidden="true" />
              {t("connections.start_sharing_button")}
            </button>
          ) : null}
          <button type="button" className={secondaryButton} disabled title={t("connections.add_peer_disabled_hint")}>
            <Plus size={16} aria-hidden="true" />
            {t("connections.add_peer_button")}
          </button>
        </div>
      </header>

      <div className="mb-6 grid grid-cols-2 gap-3 md:grid-cols-4">
        {stats.map((s) => (
          <StatTile key={s.key} label={t(`connections.stat_${s.key}`)} value={s.value} hint={s.isMock ? t("connections.mock_data_hint") : undefined} isMock={s.isMock} />
        ))}
      </div>

      <div className="mb-6 flex flex-wrap items-center gap-3">
        <label className="flex min-w-[240px] flex-1 items-center gap-2 rounded-md border border-line bg-bg-2 px-3 py-2">
          <Search size={16} aria-hidden="true" className="text-fg-3" />
          <input
            type="search"
            value={typed}
            onChange={(e) => setTyped(e.target.value)}
            placeholder={t("connections.search_placeholder")}
            aria-label={t("connections.search_aria")}
            className="w-full bg-transparent text-sm text-fg outline-none"
          />
        </label>
        <StatusFilter
          value={filter}
          onChange={setFilter}
          ariaLabel={t("connections.filter_aria")}
          options={FILTERS.map(([v, key]) => ({ value: v, label: t(key), count: counts[v] }))}
        />
      </div>

      {peers.length === 0 ? (
        <EmptyState
          illustration={<WavesAndFish />}
          title={t("connections.empty_title")}
          body={t("connections.empty_hint")}
          primaryAction={{ label: t("connections.quick_connect_button"), onClick: () => setDialogOpen(true), icon: <Zap size={16} aria-hidden="true" /> }}
        />
      ) : shown.length === 0 ? (
        <p className="rounded-lg border border-line p-6 text-center text-sm text-fg-2" data-testid="no-matches">
          {t("connections.no_matches")}
        </p>
      ) : (
        <>
          {cards.length > 0 ? (
            <section className="mb-8" data-testid="section-online">
              <h2 className={sectionTitle}>
                {t("connections.section_online")} <span className="text-fg-3">{cards.length}</span>
              </h2>
              <div className="grid grid-cols-1 gap-3 md:grid-cols-2 lg:grid-cols-3">
                {cards.map((p) => (
                  <PeerCard key={p.code} peer={p} onConnect={() => connect(p.code)} />
                ))}
              </div>
            </section>
          ) : null}
          {rows.length > 0 ? (
            <section data-testid="section-offline">
              <h2 className={sectionTitle}>
                {t("connections.section_offline")} <span className="text-fg-3">{rows.length}</span>
              </h2>
              <ul className="divide-y divide-line rounded-lg border border-line">
                {rows.map((p) => (
                  <PeerRow key={p.code} peer={p} onConnect={() => connect(p.code)} onForget={() => forget(p.code)} />
                ))}
              </ul>
            </section>
          ) : null}
        </>
      )}

      {dialogOpen ? (
        <QuickConnectDialog
          onClose={() => setDialogOpen(false)}
          onSubmit={(code, password) => {
            setDialogOpen(false);
            connect(code, password || undefined);
          }}
        />
      ) : null}
    </div>
  );
}

const primaryButton =
  "inline-flex items-center gap-2 rounded-md bg-brand px-3 py-2 text-sm font-medium text-brand-ink hover:opacity-90 disabled:opacity-50";
const secondaryButton =
  "inline-flex items-center gap-2 rounded-md border border-line px-3 py-2 text-sm text-fg hover:bg-bg-3 disabled:cursor-not-allowed disabled:opacity-50";
const iconButton = "rounded-md p-2 text-fg-2 hover:bg-bg-3 disabled:cursor-not-allowed disabled:opacity-40";
const sectionTitle = "mb-3 text-sm font-semibold uppercase tracking-wide text-fg-3";

export function StatTile({ label, value, hint, isMock }: { label: string; value: string; hint?: string; isMock: boolean }) {
  const { t } = useTranslation();
  return (
    <div className="rounded-lg border border-line bg-bg-2 p-4" title={hint} data-testid="stat-tile">
      <div className="flex items-center justify-between gap-2 text-xs text-fg-3">
        <span>{label}</span>
        {isMock ? (
          <span className="rounded-sm bg-bg-3 px-1.5 py-0.5 text-[10px] uppercase" title={t("connections.mock_data_hint")}>
            {t("connections.mock_data_badge")}
          </span>
        ) : null}
      </div>
      <div className="mt-2 font-mono text-3xl text-fg">{value}</div>
    </div>
  );
}

export function StatusFilter<V extends string>({
  value,
  onChange,
  options,
  ariaLabel,
}: {
  value: V;
  onChange: (v: V) => void;
  options: Array<{ value: V; label: string; count: number }>;
  ariaLabel: string;
}) {
  return (
    <div role="radiogroup" aria-label={ariaLabel} className="inline-flex rounded-md border border-line p-0.5">
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          role="radio"
          aria-checked={o.value === value}
          onClick={() => onChange(o.value)}
          className={`rounded-sm px-3 py-1.5 text-sm ${o.value === value ? "bg-bg-3 text-fg" : "text-fg-2 hover:text-fg"}`}
        >
          {o.label} <span className="text-fg-3">{o.count}</span>
        </button>
      ))}
    </div>
  );
}

export interface EmptyAction {
  label: string;
  onClick: () => void;
  icon?: ReactNode;
}

export function EmptyState({
  illustration,
  title,
  body,
  primaryAction,
  secondaryAction,
}: {
  illustration?: ReactNode;
  title: string;
  body: string;
  primaryAction?: EmptyAction;
  secondaryAction?: EmptyAction;
}) {
  return (
    <section className="flex flex-col items-center rounded-lg border border-dashed border-line-2 p-10 text-center" data-testid="connections-empty">
      {illustration}
      <h2 className="mt-4 text-lg font-semibold text-fg">{title}</h2>
      <p className="mt-1 max-w-md text-sm text-fg-2">{body}</p>
      <div className="mt-4 flex gap-2">
        {primaryAction ? (
          <button type="button" className={primaryButton} onClick={primaryAction.onClick}>
            {primaryAction.icon}
            {primaryAction.label}
          </button>
        ) : null}
        {secondaryAction ? (
          <button type="button" className={secondaryButton} onClick={secondaryAction.onClick}>
            {secondaryAction.icon}
            {secondaryAction.label}
          </button>
        ) : null}
      </div>
    </section>
  );
}

function WavesAndFish() {
  return (
    <svg width="160" height="120" viewBox="0 0 160 120" fill="none" stroke="var(--brand)" strokeWidth="2" aria-hidden="true">
      <path d="M10 80 q15 -10 30 0 t30 0 t30 0 t30 0 t20 0" />
      <path d="M10 96 q15 -10 30 0 t30 0 t30 0 t30 0 t20 0" opacity="0.6" />
      <path d="M62 48 q18 -16 36 0 q-18 16 -36 0 z" />
      <path d="M98 48 l12 -8 v16 z" />
      <circle cx="70" cy="46" r="1.5" fill="var(--brand)" />
    </svg>
  );
}

export function PeerCard({ peer, onConnect }: { peer: Peer; onConnect: () => void }) {
  const { t } = useTranslation();
  const { presence } = peer;
  return (
    <article className="rounded-lg border border-line bg-bg-2 p-4" data-testid="peer-card">
      <div className="flex items-center gap-2">
        <Monitor size={18} aria-hidden="true" className="text-fg-2" />
        <h3 className="truncate font-medium text-fg">{peer.label ?? peer.code}</h3>
        {presence.status === "paired" ? (
          <span className="rounded-sm px-1.5 py-0.5 text-xs" style={{ background: "var(--badge-paired-bg)", color: "var(--badge-paired-fg)" }}>
            {t("connections.badge_paired")}
          </span>
        ) : null}
      </div>
      <p className="mt-1 truncate font-mono text-xs text-fg-3">{presence.device ?? peer.code}</p>
      <p className="mt-3 flex items-center gap-2 text-xs text-fg-2">
        <span className="inline-block h-2 w-2 rounded-full bg-ok" title={t("connections.status_online")} />
        <span>{presence.rttMs !== undefined ? t("connections.rtt_value", { rtt: presence.rttMs }) : t("connections.status_online")}</span>
        <span>·</span>
        <span>{t("connections.connects_count", { count: peer.successCount })}</span>
      </p>
      <button type="button" className={`${primaryButton} mt-4 w-full justify-center`} onClick={onConnect}>
        {t("connections.connect_button")}
      </button>
    </article>
  );
}

export function PeerRow({ peer, onConnect, onForget }: { peer: Peer; onConnect: () => void; onForget: () => void }) {
  const { t } = useTranslation();
  const name = peer.label ?? peer.code;
  return (
    <li
      className="grid min-h-[var(--row-height-md)] items-center gap-3 px-4 py-2"
      style={{ gridTemplateColumns: "minmax(0,1fr) minmax(140px,auto) minmax(120px,auto) auto" }}
      data-testid="peer-row"
    >
      <div className="min-w-0">
        <div className="truncate text-sm font-medium text-fg">{name}</div>
        {peer.label ? <div className="font-mono text-xs text-fg-3">{peer.code}</div> : null}
      </div>
      <div className="text-xs text-fg-2">{peer.presence.device ?? "—"}</div>
      <div className="text-xs text-fg-2">{relativeTime(peer.lastConnectedAt, t)}</div>
      <div className="flex items-center gap-1">
        <button type="button" className={iconButton} disabled title={t("connections.wol_disabled_hint")} aria-label={t("connections.wol_aria")}>
          <Power size={16} aria-hidden="true" />
        </button>
        <button type="button" className={secondaryButton} onClick={onConnect}>
          {t("connections.connect_button")}
        </button>
        <button type="button" className={iconButton} onClick={onForget} title={t("connections.forget_title")} aria-label={t("connections.forget_aria", { name })}>
          <Trash2 size={16} aria-hidden="true" />
        </button>
      </div>
    </li>
  );
}

export function QuickConnectDialog({ onClose, onSubmit }: { onClose: () => void; onSubmit: (code: string, password: string) => void }) {
  const { t } = useTranslation();
  const [codeText, setCodeText] = useState("");
  const [pinText, setPinText] = useState("");
  const codeInput = useRef<HTMLInputElement>(null);
  const code = quickConnectCode(codeText);
  const pin = cleanPin(pinText);

  // the proof is ready before the user reaches the connect button
  useEffect(() => {
    if (code) warmPasswordProof(code, pin);
  }, [code, pin]);

  useEffect(() => {
    codeInput.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!code) return;
    onSubmit(code, pin);
  };

  return (
    <div
      className="fixed inset-0 z-modal flex items-center justify-center bg-black/60 p-4"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
      data-testid="quick-connect-overlay"
    >
      <form role="dialog" aria-modal="true" aria-labelledby="quick-connect-title" onSubmit={submit} className="w-full max-w-[448px] rounded-lg border border-line bg-bg-2 p-6">
        <div className="flex items-center justify-between">
          <h2 id="quick-connect-title" className="text-lg font-semibold text-fg">
            {t("connections.quick_connect_title")}
          </h2>
          <button type="button" className={iconButton} onClick={onClose} aria-label={t("settings.close_aria")}>
            <X size={16} aria-hidden="true" />
          </button>
        </div>
        <p className="mt-1 text-sm text-fg-2">{t("connections.quick_connect_hint")}</p>
        <label htmlFor="quick-connect-code" className="mt-4 block text-xs font-medium text-fg-2">
          {t("common.session_code_label")}
        </label>
        <input
          id="quick-connect-code"
          ref={codeInput}
          value={codeText}
          onChange={(e) => setCodeText(e.target.value)}
          placeholder="XXX-XXX-XXXX"
          autoCapitalize="characters"
          autoCorrect="off"
          spellCheck={false}
          className="mt-1 w-full rounded-md border border-line bg-bg px-3 py-2 font-mono text-xl text-fg"
        />
        <label htmlFor="quick-connect-password" className="mt-4 block text-xs font-medium text-fg-2">
          {t("saved_devices.password_input_label")}
        </label>
        <input
          id="quick-connect-password"
          type="text"
          value={pinText}
          onChange={(e) => setPinText(e.target.value)}
          placeholder="123-456"
          inputMode="numeric"
          autoComplete="off"
          spellCheck={false}
          maxLength={9}
          className="mt-1 w-full rounded-md border border-line bg-bg px-3 py-2 font-mono text-fg"
        />
        <p className="mt-1 text-xs text-fg-3">{t("saved_devices.password_input_hint")}</p>
        <div className="mt-6 flex justify-end gap-2">
          <button type="button" className={secondaryButton} onClick={onClose}>
            {t("connections.cancel_button")}
          </button>
          <button type="submit" className={primaryButton} disabled={!code}>
            {t("connections.connect_button")}
          </button>
        </div>
      </form>
    </div>
  );
}
