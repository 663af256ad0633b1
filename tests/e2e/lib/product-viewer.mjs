// The product's own viewer as a test's viewer: the web interface's session route (web/dist, as
// the desktop program embeds it) in the harness's Chromium, with web/e2e/fake-native.js standing
// in for the desktop bridge. The tests act through its real UI (clicks, keys, the tool bar, a
// window drop) and read what they check from outside the product's code: the page's peer
// connections, the channels the host opens, the messages on them and the signaling messages are
// recorded by init scripts that subclass RTCPeerConnection and WebSocket; the picture is read
// from the session's <video>.
//
//   const viewer = await openProductViewer(stack.browser, { signalingUrl, hostId, pin });
//   await viewer.waitForConnected();
//   await viewer.waitForColor("#406080");
//   await viewer.page.mouse.click(...(await viewer.point(320, 360)));
//   await viewer.leave();
import { existsSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { basename, dirname, join } from "node:path";
import { SOURCE_DIR, TimeoutError, WEB_DIST_DIR, passwordProof, startStaticServer, waitFor } from "./harness.mjs";
import { quarterRect, videoRegionColor, waitForVideoColor } from "./picture.mjs";

const FAKE_NATIVE = join(SOURCE_DIR, "web/e2e/fake-native.js");
export const VIDEO = '[data-testid="session-video"]';

// Records the page's peer connections, their tracks, the channels the host opens on them and
// every message on those both ways, without touching the product's code: the constructor the
// page finds is a subclass that keeps them. Listeners are added, never handlers replaced; a
// channel's send is wrapped to note what went out (only what the channel took).
const OBSERVE_PEERS = `(() => {
  const Base = window.RTCPeerConnection;
  window.__peers = [];
  window.RTCPeerConnection = class extends Base {
    constructor(...args) {
      super(...args);
      const entry = { pc: this, channels: [], messages: {}, sent: {}, tracks: [] };
      window.__peers.push(entry);
      this.addEventListener("track", (e) => entry.tracks.push({ kind: e.track.kind, streamIds: e.streams.map((s) => s.id) }));
      this.addEventListener("datachannel", (e) => {
        const c = e.channel;
        entry.channels.push(c);
        const record = (list, data) => {
          const text = typeof data === "string";
          list.push({ t: performance.now(), kind: text ? "text" : "binary", data: text ? data : null, size: text ? data.length : (data.byteLength ?? data.size) });
        };
        const received = (entry.messages[c.label] ??= []);
        const sent = (entry.sent[c.label] ??= []);
        c.addEventListener("message", (m) => record(received, m.data));
        const send = c.send;
        c.send = function (data) {
          send.call(this, data);
          record(sent, data);
        };
      });
    }
  };
})();`;

// Records the signaling messages the page receives, the same way: its WebSocket is a subclass
// that listens. With `oneConnection`, a second WebSocket (a reconnect, after the host ended or
// refused the session) fails in the page and never reaches the host, so a test that ends a
// session is not raced by the viewer asking the host again a second later.
const observeSignaling = (oneConnection) => `(() => {
  const Base = window.WebSocket;
  const oneConnection = ${oneConnection ? "true" : "false"};
  let made = 0;
  window.__signaling = [];
  window.WebSocket = class extends Base {
    constructor(...args) {
      if (oneConnection && made++ > 0) throw new Error("this test's viewer makes one signaling connection");
      super(...args);
      this.addEventListener("message", (e) => {
        try {
          window.__signaling.push(JSON.parse(e.data));
        } catch {
          window.__signaling.push({ unparsed: String(e.data) });
        }
      });
    }
  };
})();`;

// The desktop's read_dropped_file: the bytes of a path dropped on the window, fetched from the
// address dropFiles() serves it at (a path it did not serve fails, as an unreadable file does).
const READ_DROPPED = `(() => {
  const native = window.__VORLAN_NATIVE__;
  const invoke = native.invoke.bind(native);
  window.__vorlanDropped = {};
  const read = async (path) => {
    const url = window.__vorlanDropped[path];
    if (!url) throw new Error("cannot read " + path);
    const res = await fetch(url);
    if (!res.ok) throw new Error("cannot read " + path + ": " + res.status);
    return new Uint8Array(await res.arrayBuffer());
  };
  native.invoke = (cmd, args) => (cmd === "read_dropped_file" ? (native.__calls.push({ cmd, args }), read(args.path)) : invoke(cmd, args));
})();`;

/**
 * Opens the session screen for `hostId` in a new context of `browser` and lets it connect:
 * with `pin`, as the connect dialog opens it (the PIN in the navigation's state, its proof
 * answered by compute_password_proof: `proof`, else the right one for the PIN); without, it
 * asks the host user. `results` add or replace answers of the stand-in bridge; `scaleMode`
 * ("fit" by default) is the saved setting; `reconnects` lets the page make more than one
 * signaling connection (off: see observeSignaling). Resolves with a ProductViewer.
 */
export async function openProductViewer(
  browser,
  {
    signalingUrl,
    hostId,
    pin = null,
    proof,
    results = {},
    scaleMode = "fit",
    viewport = { width: 1280, height: 800 },
    reconnects = false,
  } = {},
) {
  if (!existsSync(join(WEB_DIST_DIR, "index.html"))) throw new Error(`the web interface is not built: ${WEB_DIST_DIR} (cd web && npm run build)`);
  const native = {
    results: {
      get_viewer_config: { signalingUrl, iceServers: [{ urls: ["stun:127.0.0.1:3478"] }] },
      ...(pin ? { compute_password_proof: proof ?? (await passwordProof(hostId, pin)) } : {}),
      ...results,
    },
  };
  const context = await browser.newContext({ viewport });
  context.setDefaultTimeout(15_000);
  try {
    // the desktop program's web engine lets the page use the system clipboard
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: browser.productUrl });
    await context.addInitScript((mode) => localStorage.setItem("vorlan:settings:v1", JSON.stringify({ locale: "en", scaleMode: mode })), scaleMode);
    await context.addInitScript({ content: `window.__VORLAN_TEST_NATIVE_CONFIG__ = ${JSON.stringify(native)};\n${await readFile(FAKE_NATIVE, "utf8")}` });
    await context.addInitScript({ content: READ_DROPPED });
    await context.addInitScript({ content: OBSERVE_PEERS });
    await context.addInitScript({ content: observeSignaling(!reconnects) });
    if (pin) {
      // the router reads the navigation's state from the history entry it starts on
      await context.addInitScript((password) => window.history.replaceState({ usr: { password }, key: "e2e", idx: 0 }, "", window.location.href), pin);
    }
    const page = await context.newPage();
    const viewer = new ProductViewer(context, page);
    page.on("console", (m) => {
      viewer.console.push(m.text());
      if (m.type() === "error") viewer.pageErrors.push(`console: ${m.text()}`);
    });
    page.on("pageerror", (e) => viewer.pageErrors.push(`page: ${e.message}`));
    await page.goto(`${browser.productUrl}/index.html#/session?code=${encodeURIComponent(hostId)}`);
    return viewer;
  } catch (e) {
    await context.close().catch(() => {});
    throw e;
  }
}

export class ProductViewer {
  constructor(context, page) {
    this.context = context;
    this.page = page;
    /** Console errors and page faults. */
    this.pageErrors = [];
    /** Every console line of the page. */
    this.console = [];
    /** The servers of dropped files' folders, by folder. */
    this.dropSites = new Map();
  }

  /** The backend commands the page invoked, [{cmd, args}]. */
  calls() {
    return this.page.evaluate(() => window.__VORLAN_NATIVE__.__calls);
  }

  /** The signaling messages the page received, parsed, in order (over all its sockets). */
  signaling() {
    return this.page.evaluate(() => window.__signaling);
  }

  /** The latest peer connection: its state, descriptions, tracks and channels ({label, readyState, ordered, ...}). */
  peer() {
    return this.page.evaluate(() => {
      const entry = window.__peers.at(-1);
      if (!entry) return null;
      return {
        count: window.__peers.length,
        connectionState: entry.pc.connectionState,
        remoteDescription: entry.pc.remoteDescription?.type ?? null,
        tracks: entry.tracks,
        channels: entry.channels.map((c) => ({
          label: c.label,
          readyState: c.readyState,
          ordered: c.ordered,
          maxRetransmits: c.maxRetransmits,
          maxPacketLifeTime: c.maxPacketLifeTime,
        })),
      };
    });
  }

  /** Polls peer() until `pred` holds; resolves with it. */
  async waitForPeer(pred, { timeout = 15_000, what = "the viewer's peer connection" } = {}) {
    let last = null;
    try {
      return await waitFor(
        async () => {
          last = await this.peer();
          return last && pred(last) ? last : null;
        },
        { timeout, what },
      );
    } catch (e) {
      if (e instanceof TimeoutError) e.message += `\nlast peer: ${JSON.stringify(last)}\npage errors: ${JSON.stringify(this.pageErrors)}`;
      throw e;
    }
  }

  /** Waits until the session screen shows the live session over a connected peer connection. */
  async waitForConnected({ timeout = 15_000 } = {}) {
    await this.page.locator('[data-testid="session-live"][data-state="connected"]').waitFor({ timeout });
    return this.waitForPeer((p) => p.connectionState === "connected", { timeout, what: 'connectionState "connected"' });
  }

  /** Waits until the host's channels `labels` are open on the latest peer connection. */
  waitForChannels(labels = ["control", "files"], { timeout = 15_000 } = {}) {
    return this.waitForPeer((p) => labels.every((l) => p.channels.some((c) => c.label === l && c.readyState === "open")), {
      timeout,
      what: `channels ${labels.join(", ")} open`,
    });
  }

  /** Messages the latest peer connection received on `label` from index `from` on ({t, kind, data, size}). */
  messages(label, from = 0) {
    return this.page.evaluate(([l, f]) => (window.__peers.at(-1)?.messages[l] ?? []).slice(f), [label, from]);
  }

  /** Messages the page sent on `label` of the latest peer connection from index `from` on (as messages()). */
  sent(label, from = 0) {
    return this.page.evaluate(([l, f]) => (window.__peers.at(-1)?.sent[l] ?? []).slice(f), [label, from]);
  }

  /** Waits for a message on `label` (from index `from`) that `pred(msg)` accepts; resolves with it. */
  waitForMessage(label, pred, { timeout = 10_000, from = 0, what } = {}) {
    return waitFor(async () => (await this.messages(label, from)).find(pred) ?? null, { timeout, what: what ?? `a message on "${label}"` });
  }

  /**
   * The received video: getStats figures of the latest peer connection (frames, size, codec, the
   * selected candidates' addresses) and the frames the <video> presented.
   */
  videoStats() {
    return this.page.evaluate(async (selector) => {
      const pc = window.__peers.at(-1)?.pc;
      if (!pc) return null;
      const report = await pc.getStats();
      const all = [...report.values()];
      const inbound = all.find((s) => s.type === "inbound-rtp" && s.kind === "video");
      if (!inbound) return null;
      const codec = inbound.codecId ? report.get(inbound.codecId) : null;
      const pair = all.find((s) => s.type === "candidate-pair" && s.nominated && s.state === "succeeded");
      const local = pair ? report.get(pair.localCandidateId) : null;
      const remote = pair ? report.get(pair.remoteCandidateId) : null;
      const video = document.querySelector(selector);
      return {
        framesDecoded: inbound.framesDecoded ?? 0,
        keyFramesDecoded: inbound.keyFramesDecoded ?? 0,
        frameWidth: inbound.frameWidth ?? null,
        frameHeight: inbound.frameHeight ?? null,
        codec: codec ? { mimeType: codec.mimeType, payloadType: codec.payloadType } : null,
        localCandidate: local ? { address: local.address ?? local.ip } : null,
        remoteCandidate: remote ? { address: remote.address ?? remote.ip } : null,
        presentedFrames: video?.getVideoPlaybackQuality?.().totalVideoFrames ?? 0,
      };
    }, VIDEO);
  }

  /** Waits until `count` frames were decoded and presented; resolves with videoStats(). */
  waitForFrames(count = 1, { timeout = 15_000 } = {}) {
    return waitFor(
      async () => {
        const st = await this.videoStats();
        return st && st.framesDecoded >= count && st.presentedFrames >= count ? st : null;
      },
      { timeout, what: `${count} decoded frames` },
    );
  }

  /** The picture's size in the <video> ({width, height}), null before one. */
  picture() {
    return this.page.evaluate((selector) => {
      const v = document.querySelector(selector);
      return v && v.videoWidth ? { width: v.videoWidth, height: v.videoHeight } : null;
    }, VIDEO);
  }

  /** The average colour of `rect` of the picture (the whole picture by default); null before one. */
  color(rect) {
    return videoRegionColor(this.page, VIDEO, rect);
  }

  /**
   * Waits until the picture shows `color` ("#rrggbb"); by default read a quarter in from the
   * corner, clear of the host's pointer (see lib/picture.mjs).
   */
  async waitForColor(color, { rect, tolerance, timeout } = {}) {
    const size = rect ? null : await waitFor(() => this.picture(), { what: "a picture" });
    return waitForVideoColor(this.page, VIDEO, color, { rect: rect ?? quarterRect(size.width, size.height), tolerance, timeout });
  }

  /**
   * Where the host's picture pixel (x, y) is on the page, as [pageX, pageY], for the picture
   * as the "fit" scale mode shows it: whole, centred, aspect kept.
   */
  async point(x, y) {
    const box = await this.page.locator(VIDEO).boundingBox();
    const size = await this.picture();
    const scale = Math.min(box.width / size.width, box.height / size.height);
    const left = box.x + (box.width - size.width * scale) / 2;
    const top = box.y + (box.height - size.height * scale) / 2;
    return [left + x * scale, top + y * scale];
  }

  /** The page's clipboard text (the system clipboard of the viewer's machine). */
  clipboard() {
    return this.page.evaluate(() => navigator.clipboard.readText());
  }

  /** Puts `text` on the page's clipboard. */
  setClipboard(text) {
    return this.page.evaluate((x) => navigator.clipboard.writeText(x), text);
  }

  /** Clicks the session tool bar's button `id` ("clipboard", "request_control", "monitors", ...). */
  tool(id) {
    return this.page.getByTestId(`tool-${id}`).click();
  }

  /**
   * Drops the files at `paths` on the program's window, as the desktop program reports a drop;
   * their folders are served on 127.0.0.1 for the page's read_dropped_file while the tab lives.
   */
  async dropFiles(paths) {
    const urls = {};
    for (const path of paths) {
      const dir = dirname(path);
      if (!this.dropSites.has(dir)) this.dropSites.set(dir, await startStaticServer(dir));
      urls[path] = `${this.dropSites.get(dir).url}/${encodeURIComponent(basename(path))}`;
    }
    await this.page.evaluate(
      ({ urls, paths }) => {
        Object.assign(window.__vorlanDropped, urls);
        window.__VORLAN_NATIVE__.__emit("window://drag-drop", { type: "drop", paths });
      },
      { urls, paths },
    );
  }

  /**
   * Drops the file at `path` on the window and follows its transfer on "files": resolves with
   * the viewer's offer and the host's answer and verdict (null after a refusal), parsed.
   */
  async sendByDrop(path, { timeout = 60_000 } = {}) {
    const name = basename(path);
    const texts = async (list) => (await list).filter((m) => m.kind === "text").map((m) => JSON.parse(m.data));
    const sentFrom = (await this.sent("files")).length;
    const from = (await this.messages("files")).length;
    await this.dropFiles([path]);
    const offer = await waitFor(async () => (await texts(this.sent("files", sentFrom))).find((m) => m.type === "offer" && m.filename === name), {
      timeout,
      interval: 100,
      what: `the viewer's offer of ${name}`,
    });
    const answerOf = (types) =>
      waitFor(async () => (await texts(this.messages("files", from))).find((m) => m.transfer_id === offer.transfer_id && types.includes(m.type)), {
        timeout,
        interval: 100,
        what: `the host's ${types.join("/")} for ${name}`,
      });
    const answer = await answerOf(["accept", "reject"]);
    const verdict = answer.type === "accept" ? await answerOf(["done", "error"]) : null;
    return { offer, answer, verdict };
  }

  /**
   * The viewer leaves by the screen's Back (the live view's top bar, or the status view while it
   * connects or waits): the session ends and the page returns to its connections.
   */
  async leave() {
    await this.page.getByTestId("session-back").first().click();
    await this.page.waitForFunction(() => window.location.hash === "#/connections");
  }

  /**
   * For a viewer whose session the host ended or refused: waits until the page has planned its
   * first reconnect and closes the tab. Without `reconnects` the attempt would fail in the page
   * anyway; with it, the tab must close within the reconnect's delay.
   */
  /**
   * Waits until the session screen shows that the host ended the session or refused the viewer
   * (`kind`: "host_disconnected" or "host_rejected"), checks that the viewer plans no reconnect,
   * and closes the tab.
   */
  async closeOnceEnded(kind) {
    await this.page.locator(`[role="alert"][data-error="${kind}"]`).waitFor({ timeout: 15_000 });
    const planned = this.console.filter((line) => line.startsWith("[vorlan-reconnect] attempt"));
    if (planned.length) throw new Error(`the viewer planned a reconnect after ${kind}: ${planned.join(" | ")}`);
    await this.close();
  }

  /** Closes the tab (its whole context). */
  async close() {
    await this.context.close().catch(() => {});
    await Promise.all([...this.dropSites.values()].map((site) => site.close()));
    this.dropSites.clear();
  }
}
