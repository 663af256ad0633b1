// Viewer input, input modes, the monitor switch and the clipboard, end to end: the product's
// viewer (its pointer, keys, clipboard tool and monitor picker) and, for exact or broken control
// messages sent on purpose, the test viewer page talk to the real host (vorlan-headless-host) on
// a private Xvfb screen, and an ordinary X client on that screen (vorlan-e2e-xclient) sees what
// arrives: the pointer, the button, wheel and key events of a window, and the CLIPBOARD.
//
// These checks need the real host; with the stub the file is skipped.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { after, before, describe, test } from "node:test";
import {
  colorClose,
  hostIsStub,
  hostProgram,
  openViewer,
  parseColor,
  passwordProof,
  startStack,
  waitFor,
} from "./lib/harness.mjs";
import {
  editOffer,
  logLines,
  ownClipboard,
  paintRects,
  recordInput,
  waitForClipboard,
  waitForLog,
} from "./lib/input.mjs";
import { openProductViewer } from "./lib/product-viewer.mjs";

const SKIP = hostIsStub(hostProgram()) ? "needs the real host (vorlan-headless-host); the stub injects nothing" : false;

const MODE_CHANGED = "input mode değişti";
const APPLY_FAILED = "input apply hatası";
const DRY_RUN = "dry-run: input uygulanmadı";
const CLIPBOARD_APPLIED = "[vorlan-clipboard] write applied";
const PUSH_RECEIVED = "[vorlan-clipboard] viewer push received";
const OVERSIZED = "data channel message over the size limit dropped";

// Field values in the log may be quoted; compare them bare.
const bare = (v) => (v ?? "").trim().replace(/^"(.*)"$/, "$1");

const hostIdle = (stack) =>
  waitFor(() => stack.host.snapshot()?.status?.kind === "idle", { timeout: 15_000, what: "the host idle before a new viewer" });

// The product's session screen for the stack's host, with its PIN unless `pin: null` (then the
// host user decides); closed with the test.
async function productViewerFor(stack, t, { pin = stack.password, viewport } = {}) {
  await hostIdle(stack);
  const viewer = await openProductViewer(stack.browser, { signalingUrl: stack.server.wsUrl, hostId: stack.hostId, pin, viewport });
  t.after(() => viewer.close());
  return viewer;
}

// The product's viewer admitted with the PIN, showing the picture, "monitors" in.
async function connectedProductViewer(stack, t, options = {}) {
  const since = stack.host.mark();
  const viewer = await productViewerFor(stack, t, options);
  await viewer.waitForConnected();
  await stack.host.waitForStatus("connected", { since });
  await viewer.waitForChannels(["control"]);
  await viewer.waitForMessage("control", (m) => m.kind === "text" && JSON.parse(m.data).type === "monitors", {
    what: 'the "monitors" message',
  });
  await viewer.waitForFrames(1);
  return viewer;
}

// The common moves of every suite: a test page tab for the stack, connected; closed with the test.
async function viewerFor(stack, t, options = {}) {
  await hostIdle(stack);
  const viewer = await openViewer(stack.browser);
  t.after(() => viewer.close());
  if (options.beforeConnect) await options.beforeConnect(viewer);
  await viewer.connect({ signalingUrl: stack.server.wsUrl, hostId: stack.hostId, proof: options.proof });
  return viewer;
}

// A viewer admitted with the proof, its control channel open and the "monitors" message in.
async function connectedViewer(stack, t, proof, options = {}) {
  const since = stack.host.mark();
  const viewer = await viewerFor(stack, t, { proof, ...options });
  await viewer.waitForConnected();
  await stack.host.waitForStatus("connected", { since });
  await viewer.waitForChannel("control");
  await viewer.waitForMessage("control", (m) => m.kind === "text" && JSON.parse(m.data).type === "monitors", {
    what: 'the "monitors" message',
  });
  return viewer;
}

async function leave(stack, viewer) {
  const left = stack.host.mark();
  await viewer.leave();
  await stack.host.waitForStatus("idle", { since: left });
}

function sendControl(viewer, message) {
  return viewer.sendText("control", JSON.stringify(message));
}

// Waits until the X pointer is at `want` ({x, y}).
async function pointerAt(stack, want) {
  let at = null;
  try {
    await waitFor(
      async () => {
        at = await stack.xvfb.pointer();
        return at.x === want.x && at.y === want.y;
      },
      { what: `the pointer at ${JSON.stringify(want)}` },
    );
  } catch (e) {
    e.message += ` (pointer at ${JSON.stringify(at)})`;
    throw e;
  }
}

// The button and key events a recorder received from index `from` on, in a short form:
// "press 1 @640,360", "release 5", "key press a".
function shortForm(lines, { at = false } = {}) {
  return lines
    .filter((l) => l.type === "button" || l.type === "key")
    .map((l) =>
      l.type === "button"
        ? `${l.pressed ? "press" : "release"} ${l.button}${at ? ` @${l.root_x},${l.root_y}` : ""}`
        : `key ${l.pressed ? "press" : "release"} ${l.keysym}`,
    );
}

// Waits until the recorder has `count` button and key events from `from` on; resolves with them.
async function recorded(recorder, from, count) {
  await waitFor(() => shortForm(recorder.lines(from)).length >= count, {
    what: `${count} input events at the X window`,
  }).catch((e) => {
    e.message += ` (got ${JSON.stringify(shortForm(recorder.lines(from), { at: true }))})`;
    throw e;
  });
  return recorder.lines(from);
}

// Clipboard updates the viewer received on "control" from index `from` on, parsed.
async function clipboardUpdates(viewer, from) {
  return (await viewer.messages("control", from))
    .filter((m) => m.kind === "text" && m.data.startsWith("{"))
    .map((m) => JSON.parse(m.data))
    .filter((m) => m.type === "clipboard_update");
}

async function waitForClipboardUpdate(viewer, from, content) {
  let seen = [];
  try {
    await waitFor(
      async () => {
        seen = await clipboardUpdates(viewer, from);
        return seen.some((m) => m.content === content);
      },
      { what: "the host's clipboard text at the viewer" },
    );
  } catch (e) {
    e.message += ` (updates so far: ${JSON.stringify(seen.map((m) => m.content.slice(0, 80)))})`;
    throw e;
  }
  return seen;
}

describe("viewer input and the clipboard on the host's display", { skip: SKIP }, () => {
  let stack;
  let proof;
  let monitor;

  before(async () => {
    stack = await startStack({ screenColor: "#406080", env: { VORLAN_INPUT_DRY_RUN: undefined } });
    proof = await passwordProof(stack.hostId, stack.password);
    monitor = stack.host.snapshot().monitors[0];
  });
  after(async () => {
    await stack?.stop();
  });

  // stays on the test page: it sends exact control messages, positions outside the monitor and
  // key codes no key has, on purpose
  test("the executor injects for real: moves, buttons, wheel and keys sent on control reach the X display", async (t) => {
    const ready = await waitForLog(stack.host, "InputExecutor hazır");
    assert.equal(bare(ready.dry_run), "false");
    assert.deepEqual([monitor.width, monitor.height], [1280, 720]);

    const recorder = await recordInput(stack.xvfb.display);
    t.after(() => recorder.stop());
    const viewer = await connectedViewer(stack, t, proof);

    // Pointer positions are fractions of the monitor; out-of-range ones are clamped to its
    // edges, and 1 is the first pixel past it (which the X server keeps on the screen).
    for (const [x, y, want] of [
      [0.25, 0.75, { x: 320, y: 540 }],
      [0.5, 0.25, { x: 640, y: 180 }],
      [0, 0, { x: 0, y: 0 }],
      [2, -3, { x: 1279, y: 0 }],
      [0.1, 1, { x: 128, y: 719 }],
      [0.5, 0.5, { x: 640, y: 360 }],
    ]) {
      await sendControl(viewer, { type: "mouse_move", x, y });
      await pointerAt(stack, want);
    }

    // Buttons at the pointer, then the wheel: one notch per 100 units (half away from zero),
    // at least one for any delta, vertical before horizontal.
    let from = recorder.mark();
    const sequence = [
      { type: "mouse_button", button: "left", pressed: true },
      { type: "mouse_button", button: "left", pressed: false },
      { type: "mouse_button", button: "right", pressed: true },
      { type: "mouse_button", button: "right", pressed: false },
      { type: "mouse_button", button: "middle", pressed: true },
      { type: "mouse_button", button: "middle", pressed: false },
      { type: "mouse_scroll", dx: 0, dy: 250 }, // 3 down
      { type: "mouse_scroll", dx: 0, dy: -30 }, // 1 up
      { type: "mouse_scroll", dx: 120, dy: 0 }, // 1 right
      { type: "mouse_scroll", dx: -150, dy: 149 }, // 1 down, then 2 left
    ];
    for (const m of sequence) await sendControl(viewer, m);
    const click = (n) => [`press ${n} @640,360`, `release ${n} @640,360`];
    const want = [
      ...click(1),
      ...click(3),
      ...click(2),
      ...click(5),
      ...click(5),
      ...click(5),
      ...click(4),
      ...click(7),
      ...click(5),
      ...click(6),
      ...click(6),
    ];
    assert.deepEqual(shortForm(await recorded(recorder, from, want.length), { at: true }), want);

    // Keys are Windows virtual-key codes, as a browser reports them; a code the host has no key
    // for is refused with a warning and the next key still lands.
    from = recorder.mark();
    const failures = logLines(stack.host, APPLY_FAILED).length;
    const keys = [
      [65, true],
      [65, false],
      [16, true],
      [66, true],
      [66, false],
      [16, false],
      [13, true],
      [13, false],
      [65536, true],
      [0x07, true],
      [0x31, true],
      [0x31, false],
    ];
    for (const [code, pressed] of keys) await sendControl(viewer, { type: "key", code, pressed });
    const wantKeys = [
      "key press a",
      "key release a",
      "key press Shift_L",
      "key press b",
      "key release b",
      "key release Shift_L",
      "key press Return",
      "key release Return",
      "key press 1",
      "key release 1",
    ];
    assert.deepEqual(shortForm(await recorded(recorder, from, wantKeys.length)), wantKeys);
    await waitFor(() => logLines(stack.host, APPLY_FAILED).length >= failures + 2, { what: "two refused keys logged" });
    const refused = logLines(stack.host, APPLY_FAILED).slice(failures);
    assert.equal(refused.length, 2, refused.join("\n"));
    for (const line of refused) assert.match(line, /key Press başarısız/);

    await leave(stack, viewer);
    assert.deepEqual(viewer.pageErrors, []);
  });

  test("'accept normal' and 'accept host' reach the executor; 'grant' switches to host mode; input works in both", async (t) => {
    const recorder = await recordInput(stack.xvfb.display);
    t.after(() => recorder.stop());

    // The product's viewer, without the PIN, let in by the host user with the chosen mode.
    async function acceptedViewer(mode) {
      const since = stack.host.mark();
      const viewer = await productViewerFor(stack, t, { pin: null });
      await stack.host.waitForStatus("pending_viewer", { since });
      stack.host.command(`accept ${mode}`);
      await viewer.waitForConnected();
      await stack.host.waitForStatus("connected", { since });
      await viewer.waitForChannels(["control"]);
      await viewer.waitForFrames(1);
      return viewer;
    }
    // Input lands: the viewer's pointer over a point of the picture and a key.
    async function inputLands(viewer, x, y) {
      const want = { x: Math.round(1280 * x), y: Math.round(720 * y) };
      await viewer.page.mouse.move(...(await viewer.point(want.x, want.y)));
      await pointerAt(stack, want);
      const from = recorder.mark();
      await viewer.page.keyboard.press("KeyZ");
      assert.deepEqual(shortForm(await recorded(recorder, from, 2)), ["key press z", "key release z"]);
    }
    const modeChange = (mode, prev) => (f) => bare(f.mode) === mode && bare(f.prev) === prev;

    // The host starts in host mode (the first session of the suite was admitted by its proof).
    let changes = logLines(stack.host, MODE_CHANGED).length;
    const first = await acceptedViewer("normal");
    await waitForLog(stack.host, MODE_CHANGED, { after: changes, pred: modeChange("Normal", "Host") });
    // On X11 the screen never counts as locked, so normal mode injects too.
    await inputLands(first, 0.1, 0.1);

    changes = logLines(stack.host, MODE_CHANGED).length;
    const grants = logLines(stack.host, "grant_control done").length;
    stack.host.command("grant");
    await waitForLog(stack.host, MODE_CHANGED, { after: changes, pred: modeChange("Host", "Normal") });
    await waitForLog(stack.host, "grant_control done", { after: grants });
    await inputLands(first, 0.9, 0.9);

    // A second grant changes nothing: no mode change is logged before it is done.
    changes = logLines(stack.host, MODE_CHANGED).length;
    stack.host.command("grant");
    await waitForLog(stack.host, "grant_control done", { after: grants + 1 });
    assert.equal(logLines(stack.host, MODE_CHANGED).length, changes);
    await leave(stack, first);

    // The mode belongs to the host, not to a session: each accept sets it anew.
    const second = await acceptedViewer("normal");
    await waitForLog(stack.host, MODE_CHANGED, { after: changes, pred: modeChange("Normal", "Host") });
    await inputLands(second, 0.3, 0.6);
    await leave(stack, second);

    changes = logLines(stack.host, MODE_CHANGED).length;
    const third = await acceptedViewer("host");
    await waitForLog(stack.host, MODE_CHANGED, { after: changes, pred: modeChange("Host", "Normal") });
    await inputLands(third, 0.7, 0.2);
    await leave(stack, third);
  });

  test("clipboard: host text reaches the viewer, the clipboard tool's text lands on the host, and nothing echoes back", async (t) => {
    // The text is on the clipboard before the viewer comes: it crosses once "control" is open.
    const hostText = `host clipboard ✓ ${randomUUID()}`;
    const owner = await ownClipboard(stack.xvfb.display, hostText);
    t.after(() => owner.stop());
    const viewer = await connectedProductViewer(stack, t);

    // Host to viewer: the watcher sends the text the X owner serves; the viewer's clipboard gets it.
    await waitForClipboardUpdate(viewer, 0, hostText);
    const update = (await viewer.messages("control")).find((m) => m.kind === "text" && m.data.includes("clipboard_update"));
    assert.deepEqual(Object.keys(JSON.parse(update.data)), ["type", "content"]);
    await waitFor(async () => (await viewer.clipboard()) === hostText, { what: "the host's text on the viewer's clipboard" });

    // Viewer to host: the tool sends the viewer's clipboard; the text lands on the X clipboard,
    // the old owner loses it.
    const viewerText = `viewer clipboard ✓ ${randomUUID()}`;
    await viewer.setClipboard(viewerText);
    const applied = logLines(stack.host, CLIPBOARD_APPLIED).length;
    const from = (await viewer.messages("control")).length;
    const sentFrom = (await viewer.sent("control")).length;
    await viewer.tool("clipboard");
    const logged = await waitForLog(stack.host, CLIPBOARD_APPLIED, { after: applied });
    assert.equal(Number(bare(logged.bytes)), Buffer.byteLength(viewerText));
    await waitForClipboard(stack.xvfb.display, viewerText);
    await owner.waitForLine((l) => l.type === "lost", { what: "the X owner to lose the clipboard" });
    assert.deepEqual(
      (await viewer.sent("control", sentFrom)).map((m) => JSON.parse(m.data)),
      [{ type: "clipboard_update", content: viewerText }],
    );

    // No echo: the host does not send the viewer's own text back (the watcher looks twice a
    // second or so; 1.5 s covers several of its looks).
    await new Promise((r) => setTimeout(r, 1_500));
    assert.deepEqual(await clipboardUpdates(viewer, from), [], "no clipboard_update after the viewer's push");

    // A later host text still crosses.
    const next = `host again ✓ ${randomUUID()}`;
    const owner2 = await ownClipboard(stack.xvfb.display, next);
    t.after(() => owner2.stop());
    const seen = await waitForClipboardUpdate(viewer, from, next);
    assert.deepEqual(
      seen.map((m) => m.content),
      [next],
    );
    await waitFor(async () => (await viewer.clipboard()) === next, { what: "the later text on the viewer's clipboard" });
    await leave(stack, viewer);
    assert.deepEqual(viewer.pageErrors, []);
  });

  // The edit of the host's offer that makes this page believe the host takes messages of up to
  // 16 MiB (Chromium still sends no more than 256 KiB in one message).
  const LARGER_MESSAGES = 'return sdp.replace(/(a=sctp-port:[^\\r\\n]*\\r?\\n)/, "$1a=max-message-size:16777216\\r\\n");';

  // The session and its channel are still up: a small text from the viewer lands on the host.
  async function stillUp(viewer) {
    const small = `after the big one ✓ ${randomUUID()}`;
    await sendControl(viewer, { type: "clipboard_update", content: small });
    await waitForClipboard(stack.xvfb.display, small);
    assert.equal((await viewer.state()).channels.control.readyState, "open");
    assert.equal(stack.host.snapshot().status.kind, "connected");
  }

  // stays on the test page: it sends a text over the channel's message size limit on purpose
  test("clipboard: a 5 MB text from the viewer is refused; the session and the channel stay up", async (t) => {
    // The host announces no message size above 64 KiB, so the viewer's own data channel refuses
    // to send 5 MB: nothing of it reaches the host.
    const viewer = await connectedViewer(stack, t, proof);
    const pushes = logLines(stack.host, PUSH_RECEIVED).length;
    await assert.rejects(sendControl(viewer, { type: "clipboard_update", content: "x".repeat(5 * 1024 * 1024) }), /max-message-size/);
    await stillUp(viewer);
    // The host logs the push before it writes the clipboard, but its stderr reaches this process
    // on its own: the line is waited for, then counted.
    await waitForLog(stack.host, PUSH_RECEIVED, { after: pushes });
    assert.equal(logLines(stack.host, PUSH_RECEIVED).length, pushes + 1, "only the small text was pushed");
    await leave(stack, viewer);
  });

  // stays on the test page: it edits the host's offer to send a message over the limit on purpose
  test("clipboard: a viewer that ignores the message size limit gets its 200 KB text dropped by the host", async (t) => {
    const viewer = await connectedViewer(stack, t, proof, { beforeConnect: (v) => editOffer(v, LARGER_MESSAGES) });
    const pushes = logLines(stack.host, PUSH_RECEIVED).length;
    const dropped = logLines(stack.host, OVERSIZED).length;
    await sendControl(viewer, { type: "clipboard_update", content: "x".repeat(200_000) });
    const logged = await waitForLog(stack.host, OVERSIZED, { after: dropped, pred: (f) => bare(f.label) === "control" });
    assert.equal(bare(logged.limit), "65536");
    await stillUp(viewer);
    await waitForLog(stack.host, PUSH_RECEIVED, { after: pushes });
    assert.equal(logLines(stack.host, PUSH_RECEIVED).length, pushes + 1, "only the small text was pushed");
    await leave(stack, viewer);
  });

  // stays on the test page: it edits the host's offer to send a message over the limit on purpose
  test(
    "an oversized message is dropped whole: no piece of it is handled as a message of its own",
    { todo: "the host's SCTP hands the pieces of a message over 64 KiB to the channel one by one; the pieces under the limit are handled (echoed)" },
    async (t) => {
      const viewer = await connectedViewer(stack, t, proof, { beforeConnect: (v) => editOffer(v, LARGER_MESSAGES) });
      const from = (await viewer.messages("control")).length;
      await sendControl(viewer, { type: "clipboard_update", content: "x".repeat(200_000) });
      // A ping after it: its answer comes after anything the host did with the big message.
      await viewer.sendText("control", "ping:7");
      await viewer.waitForMessage("control", (m) => m.data === "pong:7", { from });
      const replies = (await viewer.messages("control", from)).map((m) => m.data.slice(0, 40));
      await leave(stack, viewer);
      assert.deepEqual(replies, ["pong:7"]);
    },
  );

  test("clipboard: a host text that is not UTF-8 does not break the channel", async (t) => {
    const viewer = await connectedProductViewer(stack, t);
    const from = (await viewer.messages("control")).length;
    // "ab", three bytes that are no UTF-8 (the last a lead byte without its follower), "cd".
    const broken = Buffer.concat([Buffer.from("ab"), Buffer.from([0xff, 0xfe, 0xc3]), Buffer.from("cd")]);
    const owner = await ownClipboard(stack.xvfb.display, broken);
    t.after(() => owner.stop());
    // The host reads it as text with each ill-formed piece replaced.
    const lossy = "ab\ufffd\ufffd\ufffdcd";
    await waitForClipboardUpdate(viewer, from, lossy);

    const valid = `valid again ✓ ${randomUUID()}`;
    const owner2 = await ownClipboard(stack.xvfb.display, valid);
    t.after(() => owner2.stop());
    const seen = await waitForClipboardUpdate(viewer, from, valid);
    assert.deepEqual(
      seen.map((m) => m.content),
      [lossy, valid],
    );
    await waitFor(async () => (await viewer.clipboard()) === valid, { what: "the valid text on the viewer's clipboard" });
    assert.equal((await viewer.peer()).channels.find((c) => c.label === "control").readyState, "open");
    await leave(stack, viewer);
  });
});

describe("viewer input in a dry run", { skip: SKIP }, () => {
  let stack;
  let proof;

  before(async () => {
    // The harness's default: VORLAN_INPUT_DRY_RUN=1.
    stack = await startStack({ screen: { width: 640, height: 360 }, screenColor: "#305030" });
    proof = await passwordProof(stack.hostId, stack.password);
  });
  after(async () => {
    await stack?.stop();
  });

  test("input is logged, not injected: the pointer stays and no window sees a key", async (t) => {
    const ready = await waitForLog(stack.host, "InputExecutor hazır");
    assert.equal(bare(ready.dry_run), "true");
    const recorder = await recordInput(stack.xvfb.display);
    t.after(() => recorder.stop());
    const viewer = await connectedProductViewer(stack, t);
    const start = await stack.xvfb.pointer();

    // The viewer's pointer to a tenth in and nine tenths down the picture, a click there, a key.
    const logged = logLines(stack.host, DRY_RUN).length;
    const { page } = viewer;
    await page.mouse.move(...(await viewer.point(64, 324)));
    await page.mouse.down();
    await page.mouse.up();
    await page.keyboard.press("KeyA");
    const msgs = () =>
      logLines(stack.host, DRY_RUN)
        .slice(logged)
        .map((l) => l.slice(l.indexOf("msg=") + 4).replace(/^"|"$/g, ""));
    await waitFor(() => msgs().at(-1) === "Key { code: 65, pressed: false }", { what: "the key's release logged" }).catch((e) => {
      e.message += ` (logged ${JSON.stringify(msgs())})`;
      throw e;
    });
    // The page sends the position again with the press; moves in between are coalesced.
    const moves = msgs().filter((m) => m.startsWith("MouseMove"));
    assert.ok(moves.length >= 1, JSON.stringify(msgs()));
    for (const m of moves) {
      const [x, y] = m.match(/x: ([\d.]+), y: ([\d.]+)/).slice(1).map(Number);
      assert.ok(Math.abs(x - 0.1) < 0.002 && Math.abs(y - 0.9) < 0.002, m);
    }
    assert.deepEqual(
      msgs().filter((m) => !m.startsWith("MouseMove")),
      [
        "MouseButton { button: Left, pressed: true }",
        "MouseButton { button: Left, pressed: false }",
        "Key { code: 65, pressed: true }",
        "Key { code: 65, pressed: false }",
      ],
    );
    // The executor has decided by the time it logs: nothing moved, nothing reached the window.
    assert.deepEqual(await stack.xvfb.pointer(), start);
    assert.deepEqual(shortForm(recorder.lines()), []);
    await leave(stack, viewer);
  });
});

describe("the monitor switch on a two-monitor layout", { skip: SKIP }, () => {
  const LEFT = "#c03020";
  const RIGHT = "#2050c0";
  const TOLERANCE = 28;
  let stack;
  let proof;

  before(async () => {
    stack = await startStack({
      env: { VORLAN_INPUT_DRY_RUN: undefined, VORLAN_E2E_FAKE_MONITORS: "LEFT:0,0,640x720;RIGHT:640,0,640x720*" },
    });
    await paintRects(stack.xvfb.display, [
      { color: LEFT, x: 0, y: 0, width: 640, height: 720 },
      { color: RIGHT, x: 640, y: 0, width: 640, height: 720 },
    ]);
    proof = await passwordProof(stack.hostId, stack.password);
  });
  after(async () => {
    await stack?.stop();
  });

  // The whole picture shows `color` at 640 × 720, one monitor's size.
  async function pictureIs(viewer, color) {
    let last = null;
    try {
      await waitFor(
        async () => {
          last = await viewer.color();
          return colorClose(last, parseColor(color), TOLERANCE);
        },
        { what: `the picture to show ${color}` },
      );
    } catch (e) {
      e.message += ` (last seen ${JSON.stringify(last)})`;
      throw e;
    }
    assert.deepEqual(await viewer.picture(), { width: 640, height: 720 });
  }

  // Picks monitor `index` in the session's monitor picker; resolves with the host's acknowledgement.
  async function pick(viewer, index) {
    const from = (await viewer.messages("control")).length;
    const sentFrom = (await viewer.sent("control")).length;
    await viewer.tool("monitors");
    await viewer.page.getByTestId(`monitor-${index}`).click();
    const ack = await viewer.waitForMessage("control", (m) => m.kind === "text" && m.data.includes('"active_monitor"'), { from });
    assert.deepEqual(
      (await viewer.sent("control", sentFrom)).filter((m) => m.data.includes("select_monitor")).map((m) => m.data),
      [`{"type":"select_monitor","index":${index}}`],
    );
    await viewer.page.locator(`[data-testid="tool-monitors"]`).waitFor();
    return ack.data;
  }

  // Moves the viewer's pointer over the picture's pixel (x, y) and waits for the X pointer at `want`.
  async function pointTo(viewer, x, y, want) {
    await viewer.page.mouse.move(...(await viewer.point(x, y)));
    await pointerAt(stack, want);
  }

  test("'monitors' lists both; the monitor picker switches the picture and the input, and back", async (t) => {
    const monitors = stack.host.snapshot().monitors;
    assert.deepEqual(
      monitors.map((m) => [m.index, m.name, m.x, m.y, m.width, m.height, m.isPrimary]),
      [
        [0, "LEFT", 0, 0, 640, 720, false],
        [1, "RIGHT", 640, 0, 640, 720, true],
      ],
    );
    const viewer = await connectedProductViewer(stack, t);
    const first = JSON.parse((await viewer.messages("control"))[0].data);
    assert.deepEqual(first, { type: "monitors", monitors, active_index: 1 });

    // The primary (right) monitor streams, and input maps onto it.
    await pictureIs(viewer, RIGHT);
    await pointTo(viewer, 320, 360, { x: 960, y: 360 });

    // To the left monitor: the acknowledgement, the picture and the input follow.
    let since = stack.host.mark();
    assert.equal(await pick(viewer, 0), '{"type":"active_monitor","index":0}');
    await pictureIs(viewer, LEFT);
    await pointTo(viewer, 320, 360, { x: 320, y: 360 });
    await pointTo(viewer, 639, 0, { x: 639, y: 0 });
    assert.deepEqual(stack.host.statuses(since), [], "a switch publishes no snapshot");

    // And back to the right one.
    since = stack.host.mark();
    assert.equal(await pick(viewer, 1), '{"type":"active_monitor","index":1}');
    await pictureIs(viewer, RIGHT);
    await pointTo(viewer, 320, 360, { x: 960, y: 360 });
    await pointTo(viewer, 0, 719, { x: 640, y: 719 });
    assert.deepEqual(stack.host.statuses(since), [], "a switch publishes no snapshot");

    const left = stack.host.mark();
    await viewer.leave();
    await stack.host.waitForStatus("idle", { since: left });
    assert.deepEqual(viewer.pageErrors, []);
  });

  // stays on the test page: it sends a position at the monitor's far edge and an index the host
  // never listed, on purpose
  test("select_monitor maps 1 to the first column past the monitor; an index the host did not list changes nothing", async (t) => {
    const viewer = await connectedViewer(stack, t, proof);
    let from = (await viewer.messages("control")).length;
    await sendControl(viewer, { type: "select_monitor", index: 0 });
    await viewer.waitForMessage("control", (m) => m.data === '{"type":"active_monitor","index":0}', { from });
    // 1 is the first column past the monitor: here the right monitor's first column.
    await sendControl(viewer, { type: "mouse_move", x: 1, y: 0 });
    await pointerAt(stack, { x: 640, y: 0 });

    const unknown = logLines(stack.host, "bilinmeyen monitor index").length;
    from = (await viewer.messages("control")).length;
    await sendControl(viewer, { type: "select_monitor", index: 7 });
    const warned = await waitForLog(stack.host, "bilinmeyen monitor index", { after: unknown });
    assert.equal(bare(warned.index), "7");
    await sendControl(viewer, { type: "mouse_move", x: 0.25, y: 0.25 });
    await pointerAt(stack, { x: 160, y: 180 });
    assert.deepEqual(
      (await viewer.messages("control", from)).filter((m) => m.data.includes("active_monitor")),
      [],
      "no acknowledgement for an unknown monitor",
    );

    // The host keeps the choice: back to the primary for whoever comes next.
    from = (await viewer.messages("control")).length;
    await sendControl(viewer, { type: "select_monitor", index: 1 });
    await viewer.waitForMessage("control", (m) => m.data === '{"type":"active_monitor","index":1}', { from });
    await leave(stack, viewer);
  });
});
