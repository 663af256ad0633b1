// Runs in the page before its scripts: stands in for the object the desktop program
// injects, with a snapshot, a table of command results and an emit helper the tests drive.
(() => {
  const listeners = new Map();
  const calls = [];
  const config = window.__VORLAN_TEST_NATIVE_CONFIG__ ?? {};
  window.__VORLAN_NATIVE__ = {
    windowLabel: "main",
    async invoke(cmd, args) {
      calls.push({ cmd, args });
      if (config.fail && config.fail[cmd]) throw config.fail[cmd];
      if (config.results && Object.prototype.hasOwnProperty.call(config.results, cmd)) return config.results[cmd];
      if (cmd === "get_host_snapshot") return config.snapshot ?? null;
      if (cmd === "get_app_info") return { platform: "windows", hostAvailable: true, version: "0.6.1", signalingUrl: "wss://example.test/ws" };
      return null;
    },
    async listen(event, cb) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(cb);
      return () => listeners.get(event).delete(cb);
    },
    async deepLinkGetCurrent() {
      return null;
    },
    async updaterCheck() {
      return null;
    },
    async updaterDownloadAndInstall() {},
    // test helpers
    __emit(event, payload) {
      for (const cb of listeners.get(event) ?? []) cb(payload);
    },
    __listeners(event) {
      return listeners.get(event)?.size ?? 0;
    },
    __calls: calls,
  };
})();
