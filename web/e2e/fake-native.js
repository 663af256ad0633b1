// Runs in the page before its scripts: stands in for the object the desktop program
// injects, with a snapshot, a table of command results and an emit helper the tests drive.
(() => {
  const listeners = new Map();
  const calls = [];
  const config = window.__VORLAN_TEST_NATIVE_CONFIG__ ?? {};
  // The program's incoming_file_* commands, as a page can keep them: the file is collected in
  // memory, checked, and handed to the page's download (which the tests watch for).
  const incoming = new Map();
  const hex = (buf) => Array.from(new Uint8Array(buf), (b) => b.toString(16).padStart(2, "0")).join("");
  const idOf = (bytes) => {
    const h = hex(bytes.subarray(0, 16));
    return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
  };
  const files = {
    incoming_file_begin({ transferId, filename, size }) {
      const name = filename.replace(/^.*[\\/]/, "").replace(/\p{Cf}/gu, "") || "download";
      incoming.set(transferId, { name, size, parts: [], received: 0 });
      return { name };
    },
    incoming_file_write(frame) {
      const f = incoming.get(idOf(frame));
      if (!f) throw "unknown transfer";
      f.parts.push(frame.slice(24));
      f.received += frame.length - 24;
      return null;
    },
    async incoming_file_finish({ transferId, sha256 }) {
      const f = incoming.get(transferId);
      incoming.delete(transferId);
      if (!f) throw "unknown transfer";
      if (f.received !== f.size) throw `size mismatch: got ${f.received}, expected ${f.size}`;
      const blob = new Blob(f.parts);
      if (hex(await crypto.subtle.digest("SHA-256", await blob.arrayBuffer())) !== sha256) throw "SHA256 mismatch";
      const a = document.createElement("a");
      a.href = URL.createObjectURL(blob);
      a.download = f.name;
      document.body.appendChild(a);
      a.click();
      a.remove();
      return { name: f.name };
    },
    incoming_file_abort({ transferId }) {
      incoming.delete(transferId);
      return null;
    },
  };
  window.__VORLAN_NATIVE__ = {
    windowLabel: "main",
    async invoke(cmd, args) {
      calls.push({ cmd, args: args instanceof Uint8Array ? { bytes: args.length } : args });
      if (config.fail && config.fail[cmd]) throw config.fail[cmd];
      if (Object.prototype.hasOwnProperty.call(files, cmd)) return files[cmd](args);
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
