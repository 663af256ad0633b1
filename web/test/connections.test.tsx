// The connections page over the real history store: quick connect, search and filter,
// forgetting a row, and the demo peers.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router-dom";
import "../src/shared/i18n";
import { updateSettings } from "../src/shared/settings";
import { DEMO_PEERS_KEY, HISTORY_KEY, addHistoryEntry, loadHistory } from "../src/history";
import { ConnectionsPage, SEARCH_DELAY_MS, greetingSlot } from "../src/pages/ConnectionsPage";
import { installFakeNative } from "./fakeNative";
import { forgetWarmedProofs } from "../src/viewer/proofWarmup";

const flush = () =>
  act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });

let landed: { search: string; state: unknown } | null = null;
function SessionProbe() {
  const location = useLocation();
  landed = { search: location.search, state: location.state };
  return <p>session</p>;
}

function mount() {
  return render(
    <MemoryRouter initialEntries={["/connections"]} future={{ v7_startTransition: true, v7_relativeSplatPath: true }}>
      <Routes>
        <Route path="/connections" element={<ConnectionsPage />} />
        <Route path="/session" element={<SessionProbe />} />
        <Route path="/pairing" element={<p>pairing</p>} />
      </Routes>
    </MemoryRouter>,
  );
}

beforeAll(async () => {
  await import("../src/bridge/framework/core");
});
beforeEach(() => {
  updateSettings({ locale: "en" });
  landed = null;
  forgetWarmedProofs();
});
afterEach(() => vi.useRealTimers());

describe("quick connect", () => {
  async function openAndType(code: string, pin: string) {
    mount();
    fireEvent.click(screen.getByTestId("quick-connect-button"));
    const codeField = screen.getByLabelText("Host ID") as HTMLInputElement;
    expect(document.activeElement).toBe(codeField);
    fireEvent.change(codeField, { target: { value: code } });
    fireEvent.change(screen.getByLabelText("PIN (optional)"), { target: { value: pin } });
    return screen.getByRole("button", { name: "Connect" }) as HTMLButtonElement;
  }

  it.each([
    ["a lower-case code between blanks", "  abc-def-gh  ", "", "?code=ABC-DEF-GH", null],
    ["a PIN with blanks and dashes", "123-456-7890", " 12 3-45 6", "?code=123-456-7890", { password: "123456" }],
    ["a PIN of only dashes and blanks", "1234567890", " - - ", "?code=1234567890", null],
  ])("opens the session for %s", async (_what, code, pin, search, state) => {
    const connect = await openAndType(code, pin);
    expect(connect.disabled).toBe(false);
    fireEvent.click(connect);
    expect(landed).toEqual({ search, state });
  });

  it("asks the program for the proof once the host ID and the PIN are whole, once per pair", async () => {
    const fake = installFakeNative();
    fake.results.set("compute_password_proof", "proof");
    const proofs = () => fake.calls.filter((c) => c.cmd === "compute_password_proof").map((c) => c.args);
    mount();
    fireEvent.click(screen.getByTestId("quick-connect-button"));
    const codeField = screen.getByLabelText("Host ID");
    const pinField = screen.getByLabelText("PIN (optional)");
    // typed as a user types: the PIN first, then the code, one character at a time
    for (const typed of ["1", "12", "123", "123-", "123-4", "123-45", "123-456"]) fireEvent.change(pinField, { target: { value: typed } });
    expect(proofs()).toEqual([]);
    for (const typed of ["123-456-789", "123-456-7890"]) fireEvent.change(codeField, { target: { value: typed } });
    await flush();
    expect(proofs()).toEqual([{ hostId: "1234567890", password: "123456" }]);
    // a PIN that is not whole, and the same pair again, ask for nothing more; another PIN does
    for (const typed of ["123-45", "123-456", "123-457"]) fireEvent.change(pinField, { target: { value: typed } });
    await flush();
    expect(proofs()).toEqual([
      { hostId: "1234567890", password: "123456" },
      { hostId: "1234567890", password: "123457" },
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    expect(landed).toEqual({ search: "?code=123-456-7890", state: { password: "123457" } });
  });

  it("a failed proof changes nothing in the dialog", async () => {
    const fake = installFakeNative();
    fake.failures.set("compute_password_proof", "no");
    const connect = await openAndType("1234567890", "654321");
    await flush();
    expect(fake.calls.filter((c) => c.cmd === "compute_password_proof")).toHaveLength(1);
    fireEvent.click(connect);
    expect(landed).toEqual({ search: "?code=1234567890", state: { password: "654321" } });
  });

  it("keeps an 8-character code from submitting, by button or Enter", async () => {
    const connect = await openAndType("  abcd-efg ", "");
    expect(connect.disabled).toBe(true);
    fireEvent.submit(screen.getByRole("dialog"));
    expect(landed).toBeNull();
    expect(screen.getByRole("dialog")).toBeTruthy();
  });

  it("closes on Escape and on a click beside the card", async () => {
    await openAndType("1234567890", "");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(screen.getByTestId("quick-connect-button"));
    fireEvent.mouseDown(screen.getByRole("dialog"));
    expect(screen.getByRole("dialog")).toBeTruthy();
    fireEvent.mouseDown(screen.getByTestId("quick-connect-overlay"));
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("the list", () => {
  it("shows the empty state without history, and the demo peers in demo mode", () => {
    const first = mount();
    expect(screen.getByTestId("connections-empty")).toBeTruthy();
    first.unmount();
    window.localStorage.setItem(DEMO_PEERS_KEY, "1");
    mount();
    expect(within(screen.getByTestId("section-online")).getAllByTestId("peer-card")).toHaveLength(3);
    expect(within(screen.getByTestId("section-offline")).getAllByTestId("peer-row")).toHaveLength(3);
    expect(screen.getAllByTestId("stat-tile").map((t) => t.textContent)).toEqual([
      "This week0",
      "Total connections0",
      "Success rateDemo93%",
      "Average RTTDemo31 ms",
    ]);
    expect(screen.getByText("Paired", { selector: "span" })).toBeTruthy();
  });

  it("lists the history offline, newest first, and forgets a row with its statistics", () => {
    addHistoryEntry("111-222-3333", new Date(Date.now() - 2 * 3_600_000));
    addHistoryEntry("444-555-6666", new Date(Date.now() - 60_000));
    mount();
    const rows = screen.getAllByTestId("peer-row");
    expect(rows.map((r) => r.textContent?.slice(0, 10))).toEqual(["4445556666", "1112223333"]);
    expect(screen.getAllByTestId("stat-tile")[1].textContent).toBe("Total connections2");
    fireEvent.click(screen.getByRole("button", { name: "Remove 4445556666 from history" }));
    expect(screen.getAllByTestId("peer-row")).toHaveLength(1);
    expect(loadHistory().map((e) => e.code)).toEqual(["1112223333"]);
    expect(screen.getAllByTestId("stat-tile")[1].textContent).toBe("Total connections1");
  });

  it("searches 150 ms after the last keystroke, and filters by presence with whole-list counts", () => {
    vi.useFakeTimers();
    window.localStorage.setItem(
      HISTORY_KEY,
      JSON.stringify([
        { code: "AAA-AAA-AAA", label: "Kitchen", lastConnectedAt: new Date().toISOString() },
        { code: "BBB-BBB-BBB", label: "Office", lastConnectedAt: new Date().toISOString() },
      ]),
    );
    mount();
    const search = screen.getByLabelText("Search connections");
    fireEvent.change(search, { target: { value: "  KITCH" } });
    act(() => vi.advanceTimersByTime(SEARCH_DELAY_MS - 1));
    expect(screen.getAllByTestId("peer-row")).toHaveLength(2);
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getAllByTestId("peer-row").map((r) => r.textContent)).toEqual([expect.stringContaining("Kitchen")]);
    fireEvent.change(search, { target: { value: "" } });
    act(() => vi.advanceTimersByTime(SEARCH_DELAY_MS));
    fireEvent.click(screen.getByRole("radio", { name: "Online 0" }));
    expect(screen.getByTestId("no-matches")).toBeTruthy();
    expect(screen.getByRole("radio", { name: "Offline 2" })).toBeTruthy();
  });

  it("shows the start-sharing button only when the program says a host is available", async () => {
    const hidden = mount();
    await flush();
    expect(screen.queryByText("Share this screen")).toBeNull();
    hidden.unmount();
    const fake = installFakeNative();
    fake.results.set("get_app_info", { platform: "linux", hostAvailable: true, version: "0.6.1", signalingUrl: "" });
    mount();
    await flush();
    fireEvent.click(screen.getByText("Share this screen"));
    expect(screen.getByText("pairing")).toBeTruthy();
  });
});

it.each([
  [4, "night"],
  [5, "morning"],
  [11, "morning"],
  [12, "afternoon"],
  [17, "afternoon"],
  [18, "evening"],
  [22, "evening"],
  [23, "night"],
  [0, "night"],
])("greets at %i o'clock with the %s text", (hour, slot) => {
  expect(greetingSlot(hour)).toBe(slot);
});
