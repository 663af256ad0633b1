// The settings page: tab routing in the address, the value rules of each tab, and the tabs
// against a stand-in desktop object that answers and refuses like the program's commands.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { MemoryRouter, useLocation } from "react-router-dom";
import i18n from "../src/shared/i18n";
import en from "../src/shared/locales/en.json";
import { AuthProvider } from "../src/auth/AuthProvider";
import { SettingsPage, SETTINGS_TABS, currentTab } from "../src/pages/SettingsPage";
import { SecurityTab } from "../src/pages/settings/SecurityTab";
import { ServiceTab } from "../src/pages/settings/ServiceTab";
import { BandwidthPanel, EncoderPanel } from "../src/pages/settings/QualityTab";
import { AdvancedTab, DangerTab } from "../src/pages/settings/OtherTabs";
import {
  FPS_RANGE,
  KBPS_RANGE,
  SERVICE_POLL_MS,
  clampRotateDays,
  clampToRange,
  encoderDisplayKey,
  failureText,
  readBandwidthProfile,
  readPasswordInfo,
  readPerf,
  readServiceState,
  readWholeNumber,
} from "../src/pages/settings/rules";
import { HISTORY_KEY, isDemoPeersEnabled } from "../src/history";
import { ONBOARDED_KEY } from "../src/onboarding";
import { resetSettingsCacheForTests, updateSettings } from "../src/shared/settings";
import { installFakeNative, type FakeNative } from "./fakeNative";

const v2 = en.settings.v2;

beforeEach(async () => {
  resetSettingsCacheForTests();
  updateSettings({ locale: "en" });
  await i18n.changeLanguage("en");
});

const PERF = {
  backendLabel: "mf(auto→openh264)",
  tier: "sw",
  width: 1920,
  height: 1080,
  targetFps: 30,
  targetBitrateKbps: 4000,
  encodeMsAvg: 4.26,
  encodeMsPeak: 9.04,
  fps: 29.96,
  kbps: 3890.4,
  framesEncoded: 12345,
  framesSent: 12345,
  keyframes: 3,
  bytesSent: 1,
};

describe("value rules", () => {
  it.each([
    ["30 stays", 30, 30],
    ["400 is limited to 365", 400, 365],
    ["0 becomes 1", 0, 1],
    ["negative becomes 1", -5, 1],
    ["7.6 rounds to 8", 7.6, 8],
    ["NaN gives the default", NaN, 30],
    ["Infinity gives the default", Infinity, 30],
    ["text gives the default", "12", 30],
    ["null gives the default", null, 30],
  ])("rotation days: %s", (_n, input, out) => expect(clampRotateDays(input)).toBe(out));

  it.each([
    ["fps inside", 60, FPS_RANGE, 60],
    ["fps 500 to 120", 500, FPS_RANGE, 120],
    ["fps 0 to 1", 0, FPS_RANGE, 1],
    ["kbps 50 to 100", 50, KBPS_RANGE, 100],
    ["kbps 99999 to 50000", 99999, KBPS_RANGE, 50000],
    ["kbps 2500.5 rounds", 2500.5, KBPS_RANGE, 2501],
    ["not finite gives the minimum", NaN, KBPS_RANGE, 100],
    ["not a number gives the minimum", undefined, FPS_RANGE, 1],
  ])("clampToRange: %s", (_n, input, range, out) => expect(clampToRange(input, range)).toBe(out));

  it.each([
    ["7.6", 7],
    ["400", 400],
    ["", 0],
    ["abc", 0],
    ["-3", -3],
    ["12abc", 12],
  ])("a typed %j reads as %i", (text, n) => expect(readWholeNumber(text)).toBe(n));

  it.each([
    ["mf-hw", "settings.v2.encoder_display_mf_hw"],
    ["mf(auto→hw)", "settings.v2.encoder_display_mf_hw"],
    ["mf-sync", "settings.v2.encoder_display_mf_sync"],
    ["mf(auto→sync)", "settings.v2.encoder_display_mf_sync"],
    ["openh264", "settings.v2.encoder_display_openh264"],
    ["mf(auto→openh264)", "settings.v2.encoder_display_openh264"],
    ["x264", null],
    ["MF-HW", null],
  ])("encoder %s", (label, key) => expect(encoderDisplayKey(label)).toBe(key));

  it.each([
    [new Error("boom"), "boom"],
    ["refused by the store", "refused by the store"],
    [42, "42"],
  ])("failure text of %s", (err, text) => expect(failureText(err)).toBe(text));

  describe("the program's answers", () => {
    it.each([
      ["a full record", { pin: "123-456", lastRotatedAt: 5, autoRotateDays: 7 }, { pin: "123-456", lastRotatedAt: 5, autoRotateDays: 7 }],
      ["rotation off", { pin: "123-456", lastRotatedAt: 5, autoRotateDays: null }, { pin: "123-456", lastRotatedAt: 5, autoRotateDays: null }],
      ["0 days means off", { pin: "1", lastRotatedAt: 5, autoRotateDays: 0 }, { pin: "1", lastRotatedAt: 5, autoRotateDays: null }],
      ["odd fields repaired", { pin: "1", lastRotatedAt: "x", autoRotateDays: "7" }, { pin: "1", lastRotatedAt: 0, autoRotateDays: null }],
    ])("password info: %s", (_n, input, out) => expect(readPasswordInfo(input)).toEqual(out));

    it.each([null, "123-456", { lastRotatedAt: 1 }, { pin: 123456 }])("password info without a PIN text is refused: %j", (input) =>
      expect(() => readPasswordInfo(input)).toThrow(/without a PIN/),
    );

    it.each([
      [{ preset: "auto" }, { preset: "auto" }],
      [{ preset: "high", fps: 3 }, { preset: "high" }],
      [{ preset: "manual", fps: 24, bitrateKbps: 900 }, { preset: "manual", fps: 24, bitrateKbps: 900 }],
    ])("bandwidth profile %j", (input, out) => expect(readBandwidthProfile(input)).toEqual(out));

    it.each([null, {}, { preset: "turbo" }, { preset: "manual", fps: 24 }, { preset: "manual", fps: "24", bitrateKbps: 900 }])(
      "bandwidth profile %j is refused",
      (input) => expect(() => readBandwidthProfile(input)).toThrow(/unknown bandwidth profile/),
    );

    it.each([
      [{ state: "running", binPath: "/usr/bin/x", processId: 42 }, { state: "running", binPath: "/usr/bin/x", processId: 42 }],
      [{ state: "stopped", binPath: 7, processId: "42" }, { state: "stopped", binPath: null, processId: null }],
    ])("service state %j", (input, out) => expect(readServiceState(input)).toEqual(out));

    it.each([null, [], { binPath: "/x" }, { state: 3 }])("service state %j is refused", (input) =>
      expect(() => readServiceState(input)).toThrow(/without a service state/),
    );

    it.each([
      ["a full record", PERF, true],
      ["null", null, false],
      ["a record missing a number", { ...PERF, fps: undefined }, false],
      ["a record with a text number", { ...PERF, width: "1920" }, false],
      ["a record without a label", { ...PERF, backendLabel: 1 }, false],
    ])("perf payload: %s", (_n, input, shown) => expect(readPerf(input) !== null).toBe(shown));
  });
});

// ---- tab routing ---------------------------------------------------------------------------------

let location: { pathname: string; search: string; key: string } | null = null;
function LocationProbe() {
  const l = useLocation();
  location = { pathname: l.pathname, search: l.search, key: l.key };
  return null;
}

function renderPage(entry: string) {
  return render(
    <MemoryRouter initialEntries={["/connections", entry]} initialIndex={1}>
      <AuthProvider client={null}>
        <SettingsPage />
        <LocationProbe />
      </AuthProvider>
    </MemoryRouter>,
  );
}

describe("tab routing", () => {
  it.each([
    [null, "language"],
    ["", "language"],
    ["nonsense", "language"],
    ["ACCOUNT", "language"],
    ["quality", "quality"],
    ["danger", "danger"],
  ])("tab %j opens %s", (param, tab) => expect(currentTab(param)).toBe(tab));

  it("lists thirteen tabs in order, each with its own text", () => {
    expect(SETTINGS_TABS.map((t) => t.id)).toEqual([
      "account", "security", "service", "language", "theme", "video", "quality",
      "audio", "recordings", "shortcuts", "privacy", "advanced", "danger",
    ]);
  });

  it("adds tab=language to an address without one, in place of the entry", async () => {
    renderPage("/settings?x=1");
    await waitFor(() => expect(location?.search).toBe("?x=1&tab=language"));
    expect(screen.getByRole("combobox", { name: en.settings.language_section })).toBeTruthy();
  });

  it("keeps an unknown tab in the address and shows the language tab", () => {
    renderPage("/settings?tab=nonsense");
    expect(location?.search).toBe("?tab=nonsense");
    expect(screen.getByRole("combobox", { name: en.settings.language_section })).toBeTruthy();
    const nav = screen.getByRole("list", { name: v2.nav_aria });
    expect(within(nav).getByRole("button", { name: v2.language_tab }).getAttribute("aria-current")).toBe("page");
  });

  it("every tab button sets tab=<id>, keeps other parameters and shows that panel", async () => {
    renderPage("/settings?tab=language&from=menu");
    const nav = screen.getByRole("list", { name: v2.nav_aria });
    for (const tab of SETTINGS_TABS) {
      const label = (v2 as Record<string, string>)[`${tab.id}_tab`];
      fireEvent.click(within(nav).getByRole("button", { name: label }));
      const wanted = new URLSearchParams({ tab: tab.id, from: "menu" });
      expect(new URLSearchParams(location!.search).get("tab")).toBe(wanted.get("tab"));
      expect(new URLSearchParams(location!.search).get("from")).toBe("menu");
      expect(within(nav).getByRole("button", { name: label }).getAttribute("aria-current")).toBe("page");
    }
    // no raw keys anywhere on the last panel
    expect(document.body.textContent).not.toMatch(/settings\.v2\./);
  });

  it("choosing tabs replaces the history entry, so Back leaves the page", async () => {
    let navigate: ((n: number) => void) | null = null;
    const { useNavigate } = await import("react-router-dom");
    function Nav() {
      navigate = useNavigate();
      return null;
    }
    render(
      <MemoryRouter initialEntries={["/connections", "/settings?tab=language"]} initialIndex={1}>
        <AuthProvider client={null}>
          <SettingsPage />
          <LocationProbe />
          <Nav />
        </AuthProvider>
      </MemoryRouter>,
    );
    const nav = screen.getByRole("list", { name: v2.nav_aria });
    fireEvent.click(within(nav).getByRole("button", { name: v2.theme_tab }));
    fireEvent.click(within(nav).getByRole("button", { name: v2.video_tab }));
    expect(location?.search).toBe("?tab=video");
    act(() => navigate!(-1));
    expect(location?.pathname).toBe("/connections");
  });

  it("a tab's state does not survive a tab change", async () => {
    const fake = installFakeNative();
    fake.results.set("get_password_info", { pin: "111-222", lastRotatedAt: 0, autoRotateDays: null });
    renderPage("/settings?tab=security");
    await waitFor(() => expect(screen.getByTestId("security-pin").textContent).toBe("•••-•••"));
    fireEvent.click(screen.getByRole("button", { name: v2.security_pin_show }));
    expect(screen.getByTestId("security-pin").textContent).toBe("111-222");
    const nav = screen.getByRole("list", { name: v2.nav_aria });
    fireEvent.click(within(nav).getByRole("button", { name: v2.service_tab }));
    fireEvent.click(within(nav).getByRole("button", { name: v2.security_tab }));
    await waitFor(() => expect(screen.getByTestId("security-pin").textContent).toBe("•••-•••"));
  });
});

// ---- security -------------------------------------------------------------------------------------

function desktopWithPin(autoRotateDays: number | null = null): FakeNative {
  const fake = installFakeNative();
  let stored: number | null = autoRotateDays;
  fake.results.set("get_password_info", { pin: "274-618", lastRotatedAt: 1_700_000_000, autoRotateDays });
  // answer like the store: 1..365, null turns off
  const invoke = fake.invoke;
  fake.invoke = async (cmd, args) => {
    if (cmd === "set_password_auto_rotate" && !fake.failures.has(cmd)) {
      fake.calls.push({ cmd, args });
      const d = args.days as number | null;
      stored = d === null || d === 0 ? null : Math.min(365, Math.max(1, d));
      return { pin: "274-618", lastRotatedAt: 1_700_000_000, autoRotateDays: stored };
    }
    return invoke(cmd, args);
  };
  return fake;
}

const rotateCalls = (fake: FakeNative) => fake.calls.filter((c) => c.cmd === "set_password_auto_rotate").map((c) => c.args.days);
const daysInput = () => screen.getByLabelText(v2.security_auto_days_label) as HTMLInputElement;
const autoBox = () => screen.getByLabelText(v2.security_auto_label) as HTMLInputElement;

describe("security tab", () => {
  it("checking the box stores 30 days; the field's typed values are limited on leaving", async () => {
    const fake = desktopWithPin(null);
    render(<SecurityTab />);
    await waitFor(() => expect(autoBox().disabled).toBe(false));
    expect(autoBox().checked).toBe(false);
    fireEvent.click(autoBox());
    await waitFor(() => expect(autoBox().checked).toBe(true));
    expect(rotateCalls(fake)).toEqual([30]);

    const steps: Array<[string, number | undefined, string]> = [
      ["400", 365, "365"],
      ["0", 1, "1"],
      ["", undefined, "1"], // cleared and left: 1 again, which is stored already
      ["7.6", 7, "7"],
      ["7", undefined, "7"], // unchanged: nothing sent
    ];
    for (const [typed, sent, shown] of steps) {
      const before = rotateCalls(fake).length;
      fireEvent.change(daysInput(), { target: { value: typed } });
      fireEvent.blur(daysInput());
      await waitFor(() => expect(daysInput().value).toBe(shown));
      await waitFor(() => expect(daysInput().disabled).toBe(false));
      expect(rotateCalls(fake).slice(before)).toEqual(sent === undefined ? [] : [sent]);
    }
  });

  it("unchecking sends null and the field keeps its last value for next time", async () => {
    const fake = desktopWithPin(12);
    render(<SecurityTab />);
    await waitFor(() => expect(autoBox().checked).toBe(true));
    expect(daysInput().value).toBe("12");
    fireEvent.click(autoBox());
    await waitFor(() => expect(autoBox().checked).toBe(false));
    expect(daysInput().value).toBe("12");
    fireEvent.click(autoBox());
    await waitFor(() => expect(autoBox().checked).toBe(true));
    expect(rotateCalls(fake)).toEqual([null, 12]);
  });

  it("a refused change shows the program's text and keeps the stored value on screen", async () => {
    const fake = desktopWithPin(14);
    render(<SecurityTab />);
    await waitFor(() => expect(daysInput().value).toBe("14"));
    fake.failures.set("set_password_auto_rotate", "host.password.meta could not be written: read-only file system");
    fireEvent.change(daysInput(), { target: { value: "90" } });
    fireEvent.blur(daysInput());
    await screen.findByText("host.password.meta could not be written: read-only file system");
    expect(daysInput().value).toBe("14");
    expect(autoBox().checked).toBe(true);

    fireEvent.click(autoBox()); // turning off is refused too: still on
    await waitFor(() => expect(autoBox().disabled).toBe(false));
    expect(autoBox().checked).toBe(true);
  });

  it("shows, hides and copies the PIN without its dash", async () => {
    desktopWithPin();
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    render(<SecurityTab />);
    await waitFor(() => expect(screen.getByTestId("security-pin").textContent).toBe("•••-•••"));
    fireEvent.click(screen.getByRole("button", { name: v2.security_pin_show }));
    expect(screen.getByTestId("security-pin").textContent).toBe("274-618");
    fireEvent.click(screen.getByRole("button", { name: v2.security_pin_copy }));
    await waitFor(() => expect(writeText).toHaveBeenCalledWith("274618"));
    fireEvent.click(screen.getByRole("button", { name: v2.security_pin_hide }));
    expect(screen.getByTestId("security-pin").textContent).toBe("•••-•••");
  });

  it("rotating asks the program and reads the PIN again; a failure shows its text", async () => {
    const fake = desktopWithPin();
    render(<SecurityTab />);
    const rotate = await screen.findByRole("button", { name: v2.security_pin_rotate });
    await waitFor(() => expect(screen.getByTestId("security-last-rotated")).toBeTruthy());
    fake.results.set("get_password_info", { pin: "999-000", lastRotatedAt: 1_700_000_100, autoRotateDays: null });
    fireEvent.click(rotate);
    await waitFor(() => expect(fake.calls.map((c) => c.cmd)).toEqual(["get_password_info", "regenerate_code", "get_password_info"]));
    fireEvent.click(screen.getByRole("button", { name: v2.security_pin_show }));
    await waitFor(() => expect(screen.getByTestId("security-pin").textContent).toBe("999-000"));
    fake.failures.set("regenerate_code", "no host is running");
    fireEvent.click(rotate);
    await screen.findByText("no host is running");
  });

  it("outside the program: the notice, the sample PIN and every action off", async () => {
    render(<SecurityTab />);
    screen.getByText(v2.security_desktop_required);
    await waitFor(() => expect(autoBox().disabled).toBe(true));
    expect((screen.getByRole("button", { name: v2.security_pin_rotate }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: v2.security_pin_show }));
    expect(screen.getByTestId("security-pin").textContent).toBe("274-618");
  });
});

// ---- service --------------------------------------------------------------------------------------

describe("service tab", () => {
  const buttons = () => screen.getAllByRole("button").map((b) => [b.textContent, (b as HTMLButtonElement).disabled]);

  it("a failed install shows the program's text and then the state fetched right after", async () => {
    const fake = installFakeNative();
    fake.results.set("get_service_state", { state: "missing", binPath: null, processId: null });
    render(<ServiceTab />);
    const install = await screen.findByRole("button", { name: v2.service_install });
    await waitFor(() => expect(fake.calls.length).toBe(1));
    fake.failures.set("install_vorlan_service", "the service program is missing: /opt/vorlan/vorlan-service");
    fake.results.set("get_service_state", { state: "stopped", binPath: "/opt/vorlan/vorlan-service", processId: null });
    fireEvent.click(install);
    await screen.findByText("the service program is missing: /opt/vorlan/vorlan-service");
    await waitFor(() => expect(screen.getByTestId("service-state").textContent).toBe(en.settings.v2.service_state_stopped));
    expect(fake.calls.map((c) => c.cmd)).toEqual(["get_service_state", "install_vorlan_service", "get_service_state"]);
    expect(screen.getByText("/opt/vorlan/vorlan-service")).toBeTruthy();
  });

  it.each([
    ["running", [[v2.service_stop, false], [v2.service_uninstall, false]], "running"],
    ["stopped", [[v2.service_start, false], [v2.service_uninstall, false]], "stopped"],
    ["start_pending", [[v2.service_start, true], [v2.service_uninstall, true]], "start_pending"],
    ["missing", [[v2.service_install, false]], "missing"],
  ])("state %s: buttons and badge", async (state, expected, badge) => {
    const fake = installFakeNative();
    fake.results.set("get_service_state", { state, binPath: "/usr/bin/vorlan-service", processId: state === "running" ? 4242 : null });
    render(<ServiceTab />);
    await waitFor(() => expect(screen.getByTestId("service-badge").getAttribute("data-state")).toBe(badge));
    expect(buttons()).toEqual(expected);
    if (state === "running") screen.getByText(en.settings.v2.service_pid.replace("{{pid}}", "4242"));
  });

  it("a state the texts do not know shows the texts' own fallback (the key), never the raw state", async () => {
    const fake = installFakeNative();
    fake.results.set("get_service_state", { state: "exploded", binPath: null, processId: null });
    render(<ServiceTab />);
    await waitFor(() => expect(screen.getByTestId("service-badge").getAttribute("data-state")).toBe("exploded"));
    expect(screen.getByTestId("service-state").textContent).toBe("settings.v2.service_state_exploded");
    const badge = screen.getByTestId("service-badge");
    expect(badge.textContent).toBe("settings.v2.service_badge_exploded");
    expect(badge.className).toContain("text-warn");
    expect(buttons()).toEqual([[v2.service_start, false], [v2.service_uninstall, false]]);
  });

  it("polls every 5 s while shown and stops when the tab goes", async () => {
    vi.useFakeTimers();
    try {
      const fake = installFakeNative();
      fake.results.set("get_service_state", { state: "start_pending", binPath: null, processId: null });
      const view = render(<ServiceTab />);
      await act(async () => {});
      expect(fake.calls.length).toBe(1);
      fake.results.set("get_service_state", { state: "running", binPath: null, processId: 7 });
      await act(async () => void vi.advanceTimersByTime(SERVICE_POLL_MS));
      expect(fake.calls.length).toBe(2);
      expect(screen.getByTestId("service-badge").getAttribute("data-state")).toBe("running");
      view.unmount();
      await act(async () => void vi.advanceTimersByTime(SERVICE_POLL_MS * 3));
      expect(fake.calls.length).toBe(2);
    } finally {
      vi.useRealTimers();
    }
  });
});

// ---- quality ----------------------------------------------------------------------------------------

describe("encoder panel", () => {
  it("idle, then figures from each event, then idle again on a null payload", async () => {
    const fake = installFakeNative();
    render(<EncoderPanel />);
    screen.getByText(v2.encoder_idle);
    await waitFor(() => expect(fake.listenerCount("app:perf")).toBe(1));
    act(() => fake.emit("app:perf", PERF));
    expect(screen.getByTestId("encoder-name").textContent).toBe(v2.encoder_display_openh264);
    expect(screen.getByTestId("encoder-tier").getAttribute("data-tier")).toBe("sw");
    expect(screen.getByTestId("encoder-resolution").textContent).toBe("1920×1080");
    expect(screen.getByTestId("encoder-fps").textContent).toBe("30.0 / 30");
    expect(screen.getByTestId("encoder-encode-ms").textContent).toBe("4.3 ms");
    expect(screen.getByTestId("encoder-bitrate").textContent).toBe("3890 kbps");
    expect(screen.getByTestId("encoder-frames").textContent).toBe("12,345");
    act(() => fake.emit("app:perf", { ...PERF, backendLabel: "mf-hw", tier: "hw", framesEncoded: 12375 }));
    expect(screen.getByTestId("encoder-tier").getAttribute("data-tier")).toBe("hw");
    expect(screen.getByTestId("encoder-frames").textContent).toBe("12,375");
    act(() => fake.emit("app:perf", { ...PERF, fps: "fast" }));
    screen.getByText(v2.encoder_idle);
    act(() => fake.emit("app:perf", PERF));
    act(() => fake.emit("app:perf", null));
    screen.getByText(v2.encoder_idle);
  });

  it("a subscription that completes after the panel has gone is removed at once", async () => {
    const fake = installFakeNative();
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const listen = fake.listen;
    fake.listen = async (event, cb) => {
      await gate;
      return listen(event, cb);
    };
    const view = render(<EncoderPanel />);
    view.unmount();
    await act(async () => release());
    await waitFor(() => expect(fake.listenerCount("app:perf")).toBe(0));
  });
});

function desktopWithProfile(initial: unknown): FakeNative {
  const fake = installFakeNative();
  fake.results.set("get_bandwidth_profile", initial);
  const invoke = fake.invoke;
  let hold: Promise<void> | null = null;
  (fake as FakeNative & { holdSaves(p: Promise<void> | null): void }).holdSaves = (p) => (hold = p);
  fake.invoke = async (cmd, args) => {
    if (cmd === "set_bandwidth_profile" && !fake.failures.has(cmd)) {
      fake.calls.push({ cmd, args });
      if (hold) await hold;
      const p = args.profile as { preset: string; fps?: number; bitrateKbps?: number };
      // the program limits a manual profile the same way
      return p.preset === "manual"
        ? { preset: "manual", fps: Math.min(120, Math.max(1, p.fps!)), bitrateKbps: Math.min(50000, Math.max(100, p.bitrateKbps!)) }
        : { preset: p.preset };
    }
    return invoke(cmd, args);
  };
  return fake;
}

const saved = (fake: FakeNative) => fake.calls.filter((c) => c.cmd === "set_bandwidth_profile").map((c) => c.args.profile);
const pressed = () => screen.getAllByRole("button").filter((b) => b.getAttribute("aria-pressed") === "true").map((b) => b.dataset.testid);

describe("bandwidth panel", () => {
  it("manual with untouched fields saves 25 fps and 3000 kbps; typed values are limited on leaving", async () => {
    const fake = desktopWithProfile({ preset: "auto" });
    render(<BandwidthPanel />);
    await waitFor(() => expect((screen.getByTestId("bandwidth-manual") as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByTestId("bandwidth-manual"));
    await waitFor(() => expect(pressed()).toEqual(["bandwidth-manual"]));
    expect(saved(fake)).toEqual([{ preset: "manual", fps: 25, bitrateKbps: 3000 }]);

    const fps = () => screen.getByLabelText(v2.bandwidth_manual_fps) as HTMLInputElement;
    const kbps = () => screen.getByLabelText(v2.bandwidth_manual_kbps) as HTMLInputElement;
    const steps: Array<[() => HTMLInputElement, string, object | undefined]> = [
      [fps, "500", { preset: "manual", fps: 120, bitrateKbps: 3000 }],
      [kbps, "50", { preset: "manual", fps: 120, bitrateKbps: 100 }],
      [fps, "120", undefined],
      [kbps, "", undefined], // 0 is limited to 100, the stored value
    ];
    for (const [input, typed, sent] of steps) {
      const before = saved(fake).length;
      fireEvent.change(input(), { target: { value: typed } });
      fireEvent.blur(input());
      await waitFor(() => expect(input().disabled).toBe(false));
      expect(saved(fake).slice(before)).toEqual(sent ? [sent] : []);
    }
    expect([fps().value, kbps().value]).toEqual(["120", "100"]);
  });

  it("a stored manual profile fills the fields", async () => {
    desktopWithProfile({ preset: "manual", fps: 12, bitrateKbps: 700 });
    render(<BandwidthPanel />);
    await waitFor(() => expect((screen.getByLabelText(v2.bandwidth_manual_fps) as HTMLInputElement).value).toBe("12"));
    expect((screen.getByLabelText(v2.bandwidth_manual_kbps) as HTMLInputElement).value).toBe("700");
  });

  it("a refused profile shows the program's text and the old preset stays chosen", async () => {
    const fake = desktopWithProfile({ preset: "medium" });
    render(<BandwidthPanel />);
    await waitFor(() => expect(pressed()).toEqual(["bandwidth-medium"]));
    fake.failures.set("set_bandwidth_profile", "bandwidth_profile.json could not be written: disk full");
    fireEvent.click(screen.getByTestId("bandwidth-high"));
    await screen.findByText("bandwidth_profile.json could not be written: disk full");
    expect(pressed()).toEqual(["bandwidth-medium"]);
    expect((screen.getByTestId("bandwidth-low") as HTMLButtonElement).disabled).toBe(false);
  });

  it("a preset chosen while a save is in flight does nothing", async () => {
    const fake = desktopWithProfile({ preset: "auto" }) as FakeNative & { holdSaves(p: Promise<void> | null): void };
    let release!: () => void;
    fake.holdSaves(new Promise((r) => (release = r)));
    render(<BandwidthPanel />);
    await waitFor(() => expect((screen.getByTestId("bandwidth-low") as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByTestId("bandwidth-low"));
    fireEvent.click(screen.getByTestId("bandwidth-high"));
    await act(async () => release());
    await waitFor(() => expect(pressed()).toEqual(["bandwidth-low"]));
    expect(saved(fake)).toEqual([{ preset: "low" }]);
  });

  it("nothing is chosen before the stored profile is known, so the stored one never shows over a choice", async () => {
    const fake = desktopWithProfile({ preset: "medium" });
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const invoke = fake.invoke;
    fake.invoke = async (cmd, args) => {
      if (cmd === "get_bandwidth_profile") await gate;
      return invoke(cmd, args);
    };
    render(<BandwidthPanel />);
    const high = screen.getByTestId("bandwidth-high") as HTMLButtonElement;
    expect(high.disabled).toBe(true);
    fireEvent.click(high);
    await act(async () => release());
    await waitFor(() => expect(pressed()).toEqual(["bandwidth-medium"]));
    expect(saved(fake)).toEqual([]);
    expect(high.disabled).toBe(false);
  });

  it("a load that fails shows its text; the buttons stay usable", async () => {
    const fake = installFakeNative();
    fake.failures.set("get_bandwidth_profile", "permission denied");
    render(<BandwidthPanel />);
    await screen.findByText("permission denied");
    expect(pressed()).toEqual(["bandwidth-auto"]);
    expect((screen.getByTestId("bandwidth-high") as HTMLButtonElement).disabled).toBe(false);
  });
});

// ---- housekeeping -----------------------------------------------------------------------------------

describe("housekeeping", () => {
  it("the danger zone clears the history and the onboarding flag at once", () => {
    window.localStorage.setItem(HISTORY_KEY, JSON.stringify([{ code: "A", lastConnectedAt: "2024-01-01T00:00:00.000Z", successCount: 1 }]));
    window.localStorage.setItem(ONBOARDED_KEY, "1");
    render(<DangerTab />);
    fireEvent.click(screen.getByRole("button", { name: en.settings.clear_history_button }));
    expect(window.localStorage.getItem(HISTORY_KEY)).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: v2.danger_reset_onboarding }));
    expect(window.localStorage.getItem(ONBOARDED_KEY)).toBeNull();
    expect((screen.getByRole("button", { name: v2.danger_delete_account }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("the demo-peers switch stores the flag and reloads the page", () => {
    const reload = vi.fn();
    render(<AdvancedTab reload={reload} />);
    const box = screen.getByLabelText(en.settings.mock_peers_label) as HTMLInputElement;
    expect(box.checked).toBe(false);
    fireEvent.click(box);
    expect(isDemoPeersEnabled()).toBe(true);
    expect(reload).toHaveBeenCalledTimes(1);
    fireEvent.click(box);
    expect(isDemoPeersEnabled()).toBe(false);
  });
});
