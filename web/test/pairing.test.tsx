// The host's pairing page against the injected-object stand-in: the host start, the snapshot
// following, the tray texts, both prompts, the file drop and the credentials panel.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import QRCode from "qrcode";
import i18n from "../src/shared/i18n";
import en from "../src/shared/locales/en.json";
import type { AppSnapshot, AppStatus } from "../src/bridge";
import { droppedFileName } from "../src/host/dropListener";
import { trayMenuLabelsFor, trayTooltipFor } from "../src/host/tray";
import { ONBOARDED_KEY } from "../src/onboarding";
import { PairingPage } from "../src/pages/PairingPage";
import { PairingQrCode } from "../src/pages/pairing/PairingQrCode";
import { updateSettings } from "../src/shared/settings";
import { installFakeNative, type FakeNative } from "./fakeNative";

const HOST_ID = "123-456-7890";
const PIN = "274-618";

function snap(status: AppStatus, extra: Partial<AppSnapshot> = {}): AppSnapshot {
  return {
    hostId: HOST_ID,
    password: PIN,
    status,
    signalingUrl: "ws://127.0.0.1:1/ws",
    monitors: [],
    autoAccept: false,
    clipboardActive: true,
    ...extra,
  };
}

const flush = () => act(async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
});

beforeAll(async () => {
  // the bridge loads these on first use; loaded here, every later call settles in microtasks
  await import("../src/bridge/framework/core");
  await import("../src/bridge/framework/event");
  await import("../src/bridge/framework/webviewWindow");
});

function mount() {
  return render(
    <MemoryRouter>
      <PairingPage />
    </MemoryRouter>,
  );
}

const calls = (fake: FakeNative, cmd: string) => fake.calls.filter((c) => c.cmd === cmd);

let fake: FakeNative;
beforeEach(() => {
  updateSettings({ locale: "en" });
  fake = installFakeNative();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("host start and snapshot", () => {
  it("requests a start on every mount, shows placeholders until a snapshot comes, then follows it", async () => {
    const view = mount();
    await flush();
    expect(calls(fake, "start_host")).toHaveLength(1);
    expect(screen.getByTestId("host-id").textContent).toBe("—");
    expect(screen.getByTestId("host-pin").textContent).toBe("—");
    for (const id of ["copy-host-id", "copy-pin", "toggle-pin", "rotate-pin", "toggle-qr"]) {
      expect((screen.getByTestId(id) as HTMLButtonElement).disabled, id).toBe(true);
    }
    const phases = [...screen.getByTestId("setup-stepper").children].map((li) => li.getAttribute("data-phase"));
    expect(phases).toEqual(["done", "current", "upcoming"]);
    expect(calls(fake, "set_tray_tooltip")).toHaveLength(0); // nothing pushed without a snapshot

    act(() => fake.emit("app:snapshot", snap({ kind: "idle" })));
    expect(screen.getByTestId("host-id").textContent).toBe(HOST_ID);
    expect(screen.getByTestId("host-pin").textContent).toBe("•••-•••");
    expect(calls(fake, "start_host")).toHaveLength(1); // not again on a snapshot

    view.unmount();
    expect(fake.listenerCount("app:snapshot")).toBe(0);
    mount();
    await flush();
    expect(calls(fake, "start_host")).toHaveLength(2);
  });

  it("logs a failed start and a failed first snapshot, and stays on its placeholders", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    fake.failures.set("start_host", "signaling URL refused");
    fake.failures.set("get_host_snapshot", "backend gone");
    mount();
    await flush();
    expect(warn).toHaveBeenCalledWith("[vorlan] start_host failed:", "signaling URL refused");
    expect(warn).toHaveBeenCalledWith("[vorlan] get_host_snapshot failed:", "backend gone");
    expect(fake.listenerCount("app:snapshot")).toBe(0);
    expect(screen.getByTestId("host-id").textContent).toBe("—");
  });

  it.each<[AppStatus, number, string]>([
    [{ kind: "initializing" }, 1, "pairing.title"],
    [{ kind: "idle" }, 1, "pairing.title"],
    [{ kind: "signaling_error", message: "x" }, 1, "pairing.signaling_error"],
    [{ kind: "pending_viewer", viewer_id: "v1" }, 2, "host.pending.title"],
    [{ kind: "connecting", viewer_id: "v1" }, 2, "pairing.title"],
    [{ kind: "connected", viewer_id: "v1" }, 2, "pairing.connected_title"],
    [{ kind: "shutting_down" }, 2, "pairing.title"],
  ])("status %j: step %i current, shows %s", async (status, step, key) => {
    fake.results.set("get_host_snapshot", snap(status));
    mount();
    await flush();
    const current = screen.getByTestId("setup-stepper").querySelector('[aria-current="step"]');
    expect([...screen.getByTestId("setup-stepper").children].indexOf(current!)).toBe(step);
    expect(screen.getByText(i18n.t(key))).toBeTruthy();
    expect(window.localStorage.getItem(ONBOARDED_KEY)).toBe(status.kind === "connected" ? "1" : null);
  });

  it.each<[string, AppStatus, string | null, string | null]>([
    ["registered", { kind: "idle" }, "registered", "pairing.signaling_registered"],
    ["unreachable", { kind: "signaling_error", message: "signaling bağlanamadı: refused" }, "retrying", "pairing.signaling_error"],
    [
      "refused as host_id_in_use",
      { kind: "signaling_error", message: "register_host reddedildi: taken", code: "host_id_in_use" },
      "host_id_in_use",
      "pairing.host_id_in_use",
    ],
    ["waiting for a viewer's answer", { kind: "connecting", viewer_id: "v1" }, null, null],
  ])("shows the signaling state the snapshot has: %s", async (_what, status, state, key) => {
    fake.results.set("get_host_snapshot", snap({ kind: "initializing" }));
    mount();
    await flush();
    act(() => fake.emit("app:snapshot", snap(status)));
    const line = screen.queryByTestId("signaling-state");
    if (state === null) {
      expect(line).toBeNull();
      return;
    }
    expect(line?.getAttribute("data-state")).toBe(state);
    expect(line?.textContent).toContain(i18n.t(key!));
    if (status.kind === "signaling_error") expect(line?.textContent).toContain(status.message);
  });

  it("warns while the clipboard is off, on both views", async () => {
    fake.results.set("get_host_snapshot", snap({ kind: "idle" }, { clipboardActive: false }));
    mount();
    await flush();
    expect(screen.getByText(en.pairing.clipboard_unavailable_banner)).toBeTruthy();
    act(() => fake.emit("app:snapshot", snap({ kind: "connected", viewer_id: "v" }, { clipboardActive: false })));
    expect(screen.getByText(en.pairing.clipboard_unavailable_banner)).toBeTruthy();
  });
});

describe("tray texts", () => {
  const t = (lang: "en" | "tr") => i18n.getFixedT(lang);
  it.each<[AppStatus["kind"], string | null, string, string]>([
    ["initializing", HOST_ID, "Vorlan Host (preparing)", "Status: initializing"],
    ["idle", HOST_ID, `Vorlan Host — code: ${HOST_ID}`, `Status: waiting — ${HOST_ID}`],
    ["idle", "", "Vorlan Host", "Status: waiting for viewer"],
    ["idle", null, "Vorlan Host", "Status: waiting for viewer"],
    ["pending_viewer", HOST_ID, "Vorlan Host — connection request waiting", "Status: incoming request"],
    ["connecting", HOST_ID, "Vorlan Host — connecting", "Status: connecting…"],
    ["connected", HOST_ID, `Vorlan Host — connected (${HOST_ID})`, `Status: connected — ${HOST_ID}`],
    ["connected", "", "Vorlan Host — connected", "Status: connected"],
    ["signaling_error", HOST_ID, "Vorlan Host — signaling error", "Status: signaling error"],
    ["shutting_down", HOST_ID, "Vorlan Host — shutting down", "Status: shutting down…"],
  ])("%s with host ID %j", (kind, hostId, tooltip, status) => {
    const s = snap({ kind, viewer_id: "v", message: "m" } as AppStatus, { hostId });
    expect(trayTooltipFor(t("en"), s)).toBe(tooltip);
    expect(trayMenuLabelsFor(t("en"), s)).toEqual({
      status,
      showWindow: "Show window",
      regenerate: "Regenerate code",
      disconnect: "Disconnect session",
      quit: "Quit",
    });
  });

  it("speaks Turkish too", () => {
    const s = snap({ kind: "idle" });
    expect(trayTooltipFor(t("tr"), s)).toBe(`Vorlan Host — kod: ${HOST_ID}`);
    expect(trayMenuLabelsFor(t("tr"), s)).toEqual({
      status: `Durum: viewer bekleniyor — ${HOST_ID}`,
      showWindow: "Pencereyi göster",
      regenerate: "Kodu yenile",
      disconnect: "Bağlantıyı kes",
      quit: "Çıkış",
    });
  });

  it("pushes both texts after each snapshot and each change of language, only while the page is shown", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    fake.results.set("get_host_snapshot", snap({ kind: "idle" }));
    const view = mount();
    await flush();
    expect(calls(fake, "set_tray_tooltip").map((c) => c.args)).toEqual([{ text: `Vorlan Host — code: ${HOST_ID}` }]);
    act(() => fake.emit("app:snapshot", snap({ kind: "connecting", viewer_id: "v" })));
    await flush();
    expect(calls(fake, "set_tray_menu_labels").at(-1)?.args).toMatchObject({ labels: { status: "Status: connecting…" } });

    fake.failures.set("set_tray_tooltip", "no tray");
    act(() => void updateSettings({ locale: "tr" }));
    await flush();
    expect(calls(fake, "set_tray_tooltip").at(-1)?.args).toEqual({ text: "Vorlan Host — bağlantı kuruluyor" });
    expect(calls(fake, "set_tray_menu_labels").at(-1)?.args).toMatchObject({ labels: { quit: "Çıkış" } });
    expect(warn).toHaveBeenCalledWith("[vorlan] set_tray_tooltip failed:", "no tray");

    view.unmount();
    const pushed = calls(fake, "set_tray_tooltip").length;
    act(() => void updateSettings({ locale: "en" }));
    await flush();
    expect(calls(fake, "set_tray_tooltip")).toHaveLength(pushed);
  });
});

describe("prompts", () => {
  it("asks about a waiting viewer until the status moves on; Escape and clicks beside it do nothing", async () => {
    fake.results.set("get_host_snapshot", snap({ kind: "pending_viewer", viewer_id: "viewer-42" }));
    mount();
    await flush();
    const modal = screen.getByTestId("pending-viewer-modal");
    expect(screen.getByTestId("pending-viewer-id").getAttribute("title")).toBe("viewer-42");
    fireEvent.keyDown(modal, { key: "Escape" });
    fireEvent.click(modal);
    expect(screen.getByTestId("pending-viewer-modal")).toBeTruthy();

    fireEvent.click(screen.getByTestId("accept-host"));
    fireEvent.click(screen.getByTestId("accept-normal"));
    fireEvent.click(screen.getByTestId("reject-viewer"));
    await flush();
    expect(fake.calls.filter((c) => c.cmd.endsWith("_pending"))).toEqual([
      { cmd: "accept_pending", args: { mode: "host" } },
      { cmd: "accept_pending", args: { mode: "normal" } },
      { cmd: "reject_pending", args: {} },
    ]);
    expect(screen.getByTestId("pending-viewer-modal")).toBeTruthy();
    act(() => fake.emit("app:snapshot", snap({ kind: "connecting", viewer_id: "viewer-42" })));
    expect(screen.queryByTestId("pending-viewer-modal")).toBeNull();
  });

  it("opens one control prompt however many requests come; Deny sends deny_control, Approve sends grant_control", async () => {
    mount();
    await flush();
    act(() => {
      fake.emit("app:control_request", null);
      fake.emit("app:control_request", null);
    });
    expect(screen.getAllByTestId("control-request-modal")).toHaveLength(1);
    fireEvent.click(screen.getByTestId("deny-control"));
    expect(screen.queryByTestId("control-request-modal")).toBeNull();
    await flush();
    expect(calls(fake, "grant_control")).toHaveLength(0);
    expect(calls(fake, "deny_control")).toHaveLength(1);
    act(() => fake.emit("app:control_request", null));
    fireEvent.click(screen.getByTestId("grant-control"));
    await flush();
    expect(calls(fake, "grant_control")).toHaveLength(1);
    expect(screen.queryByTestId("control-request-modal")).toBeNull();
  });
});

describe("dropped files", () => {
  const drop = (paths?: string[]) => act(() => fake.emit("window://drag-drop", { type: "drop", paths }));

  it("sends the files of one drop in order and shows each step; a failure names its file and the rest still go", async () => {
    vi.spyOn(console, "info").mockImplementation(() => {});
    const order: string[] = [];
    const release: Array<() => void> = [];
    fake.invoke = (async (cmd: string, args: Record<string, unknown>) => {
      fake.calls.push({ cmd, args });
      if (cmd === "get_host_snapshot") return snap({ kind: "connected", viewer_id: "v" });
      if (cmd !== "send_file_to_viewer") return null;
      order.push(String(args.path));
      await new Promise<void>((resolve) => release.push(resolve));
      if (String(args.path).includes("bad")) throw "file not found";
      return null;
    }) as FakeNative["invoke"];
    mount();
    await flush();
    drop(["/home/u/a.txt", "C:\\docs\\bad.bin", "plain"]);
    await flush();
    const status = () => [screen.getByTestId("send-status").getAttribute("data-kind"), screen.getByTestId("send-status").textContent];
    expect(status()).toEqual(["sending", "Sending: a.txt"]);
    release.shift()!();
    await flush();
    // the next file starts at once, so its line replaces the outcome of the first
    expect(order).toEqual(["/home/u/a.txt", "C:\\docs\\bad.bin"]);
    expect(status()).toEqual(["sending", "Sending: bad.bin"]);
    release.shift()!();
    await flush();
    expect(order).toHaveLength(3);
    release.shift()!();
    await flush();
    expect(status()).toEqual(["ok", "Sent: plain"]);
  });

  it("shows the failure line of the last file for its 6 s", async () => {
    vi.useFakeTimers();
    vi.spyOn(console, "info").mockImplementation(() => {});
    fake.results.set("get_host_snapshot", snap({ kind: "connected", viewer_id: "v" }));
    fake.failures.set("send_file_to_viewer", "viewer went away");
    mount();
    await flush();
    drop(["/tmp/report.pdf"]);
    await flush();
    expect(screen.getByTestId("send-status").textContent).toBe("report.pdf: viewer went away");
    act(() => void vi.advanceTimersByTime(5999));
    expect(screen.getByTestId("send-status")).toBeTruthy();
    act(() => void vi.advanceTimersByTime(1));
    expect(screen.queryByTestId("send-status")).toBeNull();
  });

  it("sends nothing while no viewer is connected, and each drop once after the view changes", async () => {
    vi.spyOn(console, "info").mockImplementation(() => {});
    fake.results.set("get_host_snapshot", snap({ kind: "idle" }));
    mount();
    await flush();
    drop(["/tmp/a"]);
    await flush();
    expect(calls(fake, "send_file_to_viewer")).toHaveLength(0);
    for (const kind of ["connecting", "connected", "idle", "connected"] as const) {
      act(() => fake.emit("app:snapshot", snap({ kind, viewer_id: "v" } as AppStatus)));
      await flush();
    }
    expect(fake.listenerCount("window://drag-drop")).toBe(1);
    drop(["/tmp/b"]);
    drop([]); // a drop without paths sends nothing
    drop(undefined);
    await flush();
    expect(calls(fake, "send_file_to_viewer").map((c) => c.args)).toEqual([{ path: "/tmp/b" }]);
  });

  it("reports a listener that cannot be installed", async () => {
    vi.spyOn(console, "info").mockImplementation(() => {});
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    fake.results.set("get_host_snapshot", snap({ kind: "connected", viewer_id: "v" }));
    const listen = fake.listen.bind(fake);
    fake.listen = async (event, cb) => {
      if (event === "window://drag-drop") throw new Error("no window module");
      return listen(event, cb);
    };
    mount();
    await flush();
    expect(screen.getByTestId("send-status").textContent).toBe(en.pairing.drag_drop_install_failed);
    expect(error).toHaveBeenCalledWith("[vorlan-drop]", "host listener: install failed", expect.any(Error));
  });

  it.each([
    ["/home/u/a.txt", "a.txt"],
    ["C:\\Users\\u\\b.bin", "b.bin"],
    ["mixed/dir\\c", "c"],
    ["plain", "plain"],
  ])("names %s as %s", (path, name) => {
    expect(droppedFileName(path)).toBe(name);
  });
});

describe("credentials", () => {
  it("copies the ID and the PIN as shown, dashes kept, and clears the confirmation after 1.8 s", async () => {
    vi.useFakeTimers();
    const written: string[] = [];
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: async (text: string) => void written.push(text) },
    });
    fake.results.set("get_host_snapshot", snap({ kind: "idle" }));
    mount();
    await flush();
    fireEvent.click(screen.getByTestId("copy-host-id"));
    expect(screen.getByTestId("copy-host-id").textContent).toBe(en.pairing.copied);
    act(() => void vi.advanceTimersByTime(1000));
    fireEvent.click(screen.getByTestId("copy-pin"));
    expect(screen.getByTestId("copy-host-id").textContent).toBe(en.pairing.copy_host_id);
    expect(screen.getByTestId("copy-pin").textContent).toBe(en.pairing.copied);
    // the first copy's timer clears whatever confirmation is shown
    act(() => void vi.advanceTimersByTime(800));
    expect(screen.getByTestId("copy-pin").textContent).toBe(en.pairing.copy_password);
    expect(written).toEqual([HOST_ID, PIN]);

    fireEvent.click(screen.getByTestId("toggle-pin"));
    expect(screen.getByTestId("host-pin").textContent).toBe(PIN);
    expect(screen.getByTestId("toggle-pin").textContent).toBe(en.pairing.password_hide);
    fireEvent.click(screen.getByTestId("rotate-pin"));
    await flush();
    expect(calls(fake, "regenerate_code")).toHaveLength(1);
    Reflect.deleteProperty(navigator, "clipboard");
  });

  it("draws the connect link with the host ID as shown, and the drawing error in place of the code", async () => {
    const draw = vi.spyOn(QRCode, "toCanvas").mockImplementation((async () => {}) as never);
    const view = render(<PairingQrCode code={HOST_ID} />);
    await flush();
    expect(draw).toHaveBeenCalledWith(expect.any(HTMLCanvasElement), "vorlan://connect/123-456-7890", {
      width: 192,
      margin: 1,
      color: { dark: "#1F1E1C", light: "#FBFAF5" },
    });
    expect(screen.getByRole("img").getAttribute("aria-label")).toBe(`QR: ${HOST_ID}`);
    view.unmount();
    draw.mockImplementation((async () => {
      throw new Error("code length overflow");
    }) as never);
    render(<PairingQrCode code={HOST_ID} />);
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("code length overflow");
  });
});
