// An injected desktop object for tests: records every command and event listener,
// answers commands from a table, and lets the test emit events.
import type { NativeUpdate, UpdaterEvent, VorlanNative } from "../src/bridge/native";

export interface FakeNative extends VorlanNative {
  calls: Array<{ cmd: string; args: Record<string, unknown> }>;
  results: Map<string, unknown>;
  failures: Map<string, string>;
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  update: (NativeUpdate & { events?: UpdaterEvent[]; failWith?: string }) | null;
  updateChecks: number;
}

export function installFakeNative(windowLabel: "main" | "overlay" = "main"): FakeNative {
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const fake: FakeNative = {
    windowLabel,
    calls: [],
    results: new Map(),
    failures: new Map(),
    update: null,
    updateChecks: 0,
    async invoke(cmd, args) {
      fake.calls.push({ cmd, args });
      const failure = fake.failures.get(cmd);
      if (failure !== undefined) throw failure;
      return fake.results.has(cmd) ? fake.results.get(cmd) : null;
    },
    async listen(event, cb) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const entry = (p: unknown) => cb(p);
      set.add(entry);
      return () => {
        set!.delete(entry);
      };
    },
    emit(event, payload) {
      for (const cb of listeners.get(event) ?? []) cb(payload);
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
    async deepLinkGetCurrent() {
      return null;
    },
    async updaterCheck() {
      fake.updateChecks++;
      if (!fake.update) return null;
      const { events: _e, failWith: _f, ...info } = fake.update;
      return info;
    },
    async updaterDownloadAndInstall(rid, onEvent) {
      if (!fake.update || fake.update.rid !== rid) throw "unknown update";
      for (const e of fake.update.events ?? []) onEvent(e);
      if (fake.update.failWith) throw fake.update.failWith;
    },
  };
  window.__VORLAN_NATIVE__ = fake;
  return fake;
}
