// The desktop program itself: its two windows, the embedded pages, the bridge and the rules of
// what may load in a window. Playwright attaches to the running program over CDP.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { E2E_DIR, waitFor, withTimeout } from "./lib/harness.mjs";
import { ORIGIN, installCheckVisibility, startProgram } from "./lib/shell.mjs";

const SHOTS = join(E2E_DIR, "test-results/shell");

// Every route of the interface (hash URLs), and where each lands (its query aside: the settings
// page keeps its tab there): the session route without a host code goes on to the connections
// page.
const ROUTES = [
  ...["/pairing", "/connections", "/saved", "/team", "/audit", "/settings", "/login", "/register", "/verify", "/reset"].map((r) => [r, r]),
  ["/session", "/connections"],
];

/** An http server on 127.0.0.1 that counts the requests it gets. */
async function countingServer() {
  const hits = [];
  const server = http.createServer((req, res) => {
    hits.push(req.url);
    res.writeHead(200, { "content-type": "text/html" });
    res.end("<!doctype html><title>elsewhere</title><p>elsewhere</p>");
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}`, hits, close: () => new Promise((r) => server.close(r)) };
}

describe("the desktop program", () => {
  let app;
  let main;
  let elsewhere;
  const problems = [];
  // A script in the main window's page, bounded: a page that never answers fails the test.
  const inPage = (fn, arg) => withTimeout(main.evaluate(fn, arg), 20_000, "a script in the main window's page");

  before(async () => {
    await mkdir(SHOTS, { recursive: true });
    elsewhere = await countingServer();
    app = await startProgram();
    main = app.page("main");
    main.on("console", (m) => {
      if (m.type() === "error") problems.push(`console: ${m.text()}`);
    });
    main.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
    await installCheckVisibility(main);
  });

  after(async () => {
    await app?.stop();
    await elsewhere?.close();
  });

  test("opens the main window at 1280x800 (at least 960x640) and keeps the overlay hidden", async () => {
    const win = await waitFor(async () => {
      const w = await app.windowInfo("Vorlan");
      return w?.mapped ? w : null;
    }, { what: "the main window on screen" });
    assert.equal(win.width, 1280);
    assert.equal(win.height, 800);
    assert.equal(win.minWidth, 960);
    assert.equal(win.minHeight, 640);
    const overlay = await app.windowInfo("Vorlan overlay");
    assert.ok(!overlay || !overlay.mapped, `overlay must not be visible: ${JSON.stringify(overlay)}`);
    assert.deepEqual(await main.evaluate(() => [innerWidth, innerHeight, document.title]), [1280, 800, "Vorlan"]);
    const ov = app.page("overlay");
    assert.equal(await ov.evaluate(() => window.__VORLAN_NATIVE__?.windowLabel), "overlay");
    assert.equal(await main.evaluate(() => window.__VORLAN_NATIVE__?.windowLabel), "main");
    assert.ok(main.url().startsWith(`${ORIGIN}/index.html`), main.url());
  });

  test("every route renders inside the program without a console error", async () => {
    for (const [route, lands] of ROUTES) {
      await inPage((r) => (location.hash = `#${r}`), route);
      await waitFor(() => inPage((r) => location.hash.split("?")[0] === `#${r}` && document.querySelector("#root")?.childElementCount > 0, lands), {
        what: `route ${route} (landing on ${lands})`,
      });
      await main.waitForTimeout(300);
      await main.screenshot({ path: join(SHOTS, `route${route.replace(/\//g, "-")}.png`) });
    }
    assert.deepEqual(problems, []);
  });

  test("invoke resolves with a command's result and rejects with its error text", async () => {
    const result = await inPage(() => window.__VORLAN_NATIVE__.invoke("get_elevation_status", {}));
    assert.deepEqual(result, { isElevated: process.getuid() === 0 });

    const rejected = await inPage(() =>
      window.__VORLAN_NATIVE__.invoke("no_such_command", {}).then(
        () => ({ ok: true }),
        (e) => ({ ok: false, type: typeof e, text: e }),
      ),
    );
    assert.deepEqual(rejected, { ok: false, type: "string", text: "Command no_such_command not found" });
    const argError = await inPage(() =>
      window.__VORLAN_NATIVE__.invoke("test_emit_events", { event: 5 }).catch((e) => e),
    );
    assert.equal(argError, "invalid args `event` for command `test_emit_events`: invalid type: integer `5`, expected a string");
    const bytes = await inPage(() => window.__VORLAN_NATIVE__.invoke("test_emit_events", new Uint8Array([1, 2])).catch((e) => e));
    assert.match(bytes, /used a bytes payload$/);
  });

  test("a response the page's channel has no call for is dropped, and the bridge goes on", async () => {
    const before = problems.length;
    // as the engine delivers a response of the web channel, for an id this document never used
    await inPage(() => window.qt.webChannelTransport.onmessage({ data: JSON.stringify({ type: 10, id: 987654, data: null }) }));
    assert.deepEqual(await inPage(() => window.__VORLAN_NATIVE__.invoke("get_elevation_status", {})), { isElevated: process.getuid() === 0 });
    assert.deepEqual(problems.slice(before), []);
  });

  // One at a time: every event is its own task on the page's thread, so what a listener leaves
  // for right after it (a promise's continuation) has run before the next event is delivered. A
  // bridge that hands several events over in one go (one message, one loop over them) fails here.
  test("1000 events arrive in emission order, one at a time", async () => {
    const seen = await inPage(async () => {
      const got = [];
      let continuationDue = false;
      let together = 0; // events delivered before the previous one's continuation ran
      const unlisten = await window.__VORLAN_NATIVE__.listen("test:seq", (p) => {
        if (continuationDue) together++;
        continuationDue = true;
        got.push(p.seq);
        queueMicrotask(() => (continuationDue = false));
      });
      await window.__VORLAN_NATIVE__.invoke("test_emit_events", { event: "test:seq", count: 1000 });
      const deadline = Date.now() + 10_000;
      while (got.length < 1000 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
      unlisten();
      await window.__VORLAN_NATIVE__.invoke("test_emit_events", { event: "test:seq", count: 5 });
      await new Promise((r) => setTimeout(r, 200));
      return { got, together };
    });
    assert.equal(seen.together, 0, "events delivered together in one task");
    assert.equal(seen.got.length, 1000, "no event after unlisten, none lost");
    assert.ok(seen.got.every((v, i) => v === i), "in emission order");
  });

  test("a frame of another origin gets no bridge, and no remote page loads in a frame", async () => {
    const frames = await inPage(async (remote) => {
      // A frame's script would answer with what it sees; the documents' content policy lets no
      // inline script run, in a frame either, so none answers. What a same-origin frame holds is
      // read from outside.
      const probe = (attrs) =>
        new Promise((resolve) => {
          const f = document.createElement("iframe");
          Object.assign(f, attrs);
          let answer = "no answer";
          const onMessage = (e) => {
            if (e.source === f.contentWindow) answer = e.data;
          };
          window.addEventListener("message", onMessage);
          document.body.appendChild(f);
          setTimeout(() => {
            window.removeEventListener("message", onMessage);
            let seen;
            try {
              seen = { bridge: typeof f.contentWindow.__VORLAN_NATIVE__, qt: typeof f.contentWindow.qt };
            } catch {
              seen = "not readable";
            }
            f.remove();
            resolve({ answer, seen });
          }, 3000);
        });
      const script =
        "<script>parent.postMessage({ bridge: typeof window.__VORLAN_NATIVE__, qt: typeof window.qt, origin: location.origin }, '*')<\/script>";
      const sandboxed = await probe({ sandbox: "allow-scripts", srcdoc: script });
      const sameOrigin = await probe({ srcdoc: script });
      const f = document.createElement("iframe");
      f.src = remote;
      document.body.appendChild(f);
      await new Promise((r) => setTimeout(r, 1000));
      f.remove();
      return { sandboxed, sameOrigin };
    }, elsewhere.url + "/framed");
    assert.deepEqual(frames.sandboxed, { answer: "no answer", seen: "not readable" });
    assert.deepEqual(frames.sameOrigin, { answer: "no answer", seen: { bridge: "undefined", qt: "undefined" } });
    assert.deepEqual(elsewhere.hits, []);
  });

  test("a window never leaves the embedded origin; web links go to the system browser", async () => {
    const before = main.url();
    await inPage((u) => (location.href = u), elsewhere.url + "/navigated");
    await main.waitForTimeout(1000);
    assert.equal(main.url(), before);
    assert.equal(await inPage(() => typeof window.__VORLAN_NATIVE__), "object");
    // A link the user follows, in place and in a new window.
    for (const target of ["_self", "_blank"]) {
      await inPage(
        ({ u, t }) => {
          const a = document.createElement("a");
          a.href = u;
          a.target = t;
          a.id = "probe-link";
          a.textContent = "link";
          a.style.cssText = "position:fixed;left:10px;top:10px;z-index:99999;padding:20px;background:#fff";
          document.body.appendChild(a);
        },
        { u: `${elsewhere.url}/link-${target}`, t: target },
      );
      // A real click at the link (the refused navigation before it never finishes for the
      // automation, so no click that waits for navigations).
      const box = await inPage(() => {
        const r = document.getElementById("probe-link").getBoundingClientRect();
        return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
      });
      await withTimeout(main.mouse.click(box.x, box.y), 10_000, "a click on the link");
      await inPage(() => document.getElementById("probe-link").remove());
    }
    const links = [`${elsewhere.url}/link-_blank`, `${elsewhere.url}/link-_self`];
    await waitFor(
      async () => {
        const handed = await app.openedLinks();
        return links.every((l) => handed.includes(l));
      },
      { what: "both links handed to the system browser" },
    );
    const opened = await app.openedLinks();
    // The engine reports a page script's navigation started from a user's action like a followed
    // link, so the script's address may be handed out too; it never loads in the window.
    assert.deepEqual(opened.filter((l) => l !== `${elsewhere.url}/navigated`).sort(), links);
    assert.equal(main.url(), before);
    assert.equal(app.browser.contexts().flatMap((c) => c.pages()).length, 2, "no window was opened");
    // Unknown embedded paths are not found; nothing from elsewhere was loaded.
    const unknown = await inPage(
      () =>
        new Promise((resolve) => {
          const x = new XMLHttpRequest();
          x.open("GET", "/assets/no-such-file.js");
          x.onload = () => resolve({ status: x.status });
          x.onerror = () => resolve({ error: true });
          x.send();
        }),
    );
    assert.deepEqual(unknown, { error: true });
    const known = await inPage(
      () =>
        new Promise((resolve) => {
          const x = new XMLHttpRequest();
          x.open("GET", "/overlay.html");
          x.onload = () => resolve({ status: x.status, type: x.getResponseHeader("content-type"), html: x.responseText.startsWith("<!doctype html>") });
          x.onerror = () => resolve({ error: true });
          x.send();
        }),
    );
    assert.equal(known.html, true);
    assert.deepEqual(elsewhere.hits, []);
  });
});
