// The saved devices page against the injected-object stand-in: listing, the add form's
// cleaning and validity, save failures, trust changes, forgetting and connecting.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router-dom";
import "../src/shared/i18n";
import { updateSettings } from "../src/shared/settings";
import type { SavedDevice } from "../src/bridge";
import { SAVE_DONE_MS, SavedDevicesPage, formatHostId, formatSavedTime } from "../src/pages/SavedDevicesPage";
import { installFakeNative, type FakeNative } from "./fakeNative";

const flush = () =>
  act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });

const office: SavedDevice = { hostId: "1234567890", label: "Office", password: "111222", trust: "host", addedAt: 1, lastConnectedAt: 1_700_000_000 };
const bare: SavedDevice = { hostId: "5556667777", label: "", password: null, trust: "normal", addedAt: 2, lastConnectedAt: 0 };

let landed: { search: string; state: unknown } | null = null;
function SessionProbe() {
  const location = useLocation();
  landed = { search: location.search, state: location.state };
  return <p>session</p>;
}

async function mount() {
  render(
    <MemoryRouter initialEntries={["/saved"]} future={{ v7_startTransition: true, v7_relativeSplatPath: true }}>
      <Routes>
        <Route path="/saved" element={<SavedDevicesPage />} />
        <Route path="/session" element={<SessionProbe />} />
      </Routes>
    </MemoryRouter>,
  );
  await flush();
}

function fill(hostId: string, pin = "", label = "") {
  fireEvent.change(screen.getByLabelText("Name"), { target: { value: label } });
  fireEvent.change(screen.getByLabelText("Host ID"), { target: { value: hostId } });
  fireEvent.change(screen.getByLabelText("PIN (optional)"), { target: { value: pin } });
  return screen.getByRole("button", { name: "Save device" }) as HTMLButtonElement;
}

const calls = (fake: FakeNative, cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

let fake: FakeNative;
beforeAll(async () => {
  await import("../src/bridge/framework/core");
});
beforeEach(() => {
  updateSettings({ locale: "en" });
  landed = null;
  fake = installFakeNative();
});
afterEach(() => vi.useRealTimers());

describe("the list", () => {
  it("shows each device with its name, formatted ID, last connection and trust, and the count", async () => {
    fake.results.set("list_saved_devices", [office, bare]);
    await mount();
    expect(screen.getByTestId("saved-count").textContent).toBe("(2)");
    const rows = screen.getAllByTestId("saved-row");
    expect(rows[0].textContent).toContain("Office");
    expect(rows[0].textContent).toContain("123-456-7890");
    expect(rows[0].textContent).toContain(`Last connected ${formatSavedTime(office.lastConnectedAt!, "en")}`);
    expect(rows[0].textContent).toContain("Full access");
    expect(screen.getAllByTestId("saved-name")[1].textContent).toBe("555-666-7777");
    expect(rows[1].textContent).toContain("Never connected");
    expect(rows[1].textContent).toContain("Normal");
  });

  it("shows the empty panel without a banner when listing fails", async () => {
    fake.failures.set("list_saved_devices", "devices.json unreadable");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await mount();
    expect(screen.getByTestId("saved-empty")).toBeTruthy();
    expect(screen.queryByTestId("saved-error")).toBeNull();
    expect(warn).toHaveBeenCalled();
  });

  it.each([
    ["with PIN and label", office, { search: "?code=1234567890", state: { password: "111222", label: "Office" } }],
    ["without either", bare, { search: "?code=5556667777", state: {} }],
  ])("connects to a device %s", async (_what, device, expected) => {
    fake.results.set("list_saved_devices", [device]);
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    expect(landed).toEqual(expected);
    expect(fake.calls.map((c) => c.cmd)).toEqual(["list_saved_devices"]);
  });

  it("toggles trust there and back with one command each, without reloading", async () => {
    fake.results.set("list_saved_devices", [office]);
    await mount();
    fireEvent.click(screen.getByTestId("saved-trust"));
    await flush();
    expect(screen.getByTestId("saved-trust").textContent).toBe("Normal");
    fireEvent.click(screen.getByTestId("saved-trust"));
    await flush();
    expect(screen.getByTestId("saved-trust").textContent).toBe("Full access");
    expect(calls(fake, "update_saved_device_trust")).toEqual([
      { hostId: "1234567890", trust: "normal" },
      { hostId: "1234567890", trust: "host" },
    ]);
    expect(calls(fake, "list_saved_devices")).toHaveLength(1);
  });

  it.each([
    ["trust change", "update_saved_device_trust", () => screen.getByTestId("saved-trust"), "[vorlan] updateSavedDeviceTrust failed:"],
    ["forget", "forget_device", () => screen.getByRole("button", { name: "Forget Office" }), "[vorlan] forgetDevice failed:"],
  ])("keeps the row and shows the error when a %s fails", async (_what, cmd, button, log) => {
    fake.results.set("list_saved_devices", [office]);
    fake.failures.set(cmd, "device not found");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await mount();
    fireEvent.click(button());
    await flush();
    expect(screen.getByTestId("saved-error").textContent).toBe("device not found");
    expect(screen.getByTestId("saved-trust").textContent).toBe("Full access");
    expect(warn).toHaveBeenCalledWith(log, "device not found");
  });

  it("forgets at once, without asking", async () => {
    fake.results.set("list_saved_devices", [office, bare]);
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "Forget Office" }));
    await flush();
    expect(screen.getAllByTestId("saved-row")).toHaveLength(1);
    expect(calls(fake, "forget_device")).toEqual([{ hostId: "1234567890" }]);
  });
});

describe("adding a device", () => {
  it.each([
    ["letters", "12345a7890"],
    ["nine digits", "123456789"],
    ["eleven digits", "12345678901"],
  ])("keeps submit disabled for a host ID with %s", async (_what, id) => {
    await mount();
    expect(fill(id).disabled).toBe(true);
    fireEvent.submit(screen.getByTestId("add-device-form"));
    await flush();
    expect(calls(fake, "save_device")).toEqual([]);
  });

  it.each([
    ["a blank and a dash in the ID, no PIN", "123 456-7890", "", "  ", { hostId: "1234567890", label: "", password: null, trust: "host" }],
    ["a PIN of blanks and dashes", "1234567890", " - ", "Desk", { hostId: "1234567890", label: "Desk", password: null, trust: "host" }],
    ["a dashed PIN", "1234567890", "123-456", " Desk ", { hostId: "1234567890", label: "Desk", password: "123456", trust: "host" }],
  ])("saves with %s, reloads, clears the form and confirms for 2 s", async (_what, id, pin, label, args) => {
    await mount();
    vi.useFakeTimers({ shouldAdvanceTime: true });
    fireEvent.click(fill(id, pin, label));
    await flush();
    expect(calls(fake, "save_device")).toEqual([args]);
    expect(calls(fake, "list_saved_devices")).toHaveLength(2);
    expect((screen.getByLabelText("Host ID") as HTMLInputElement).value).toBe("");
    expect(screen.getByTestId("save-status").textContent).toBe("Device saved.");
    act(() => vi.advanceTimersByTime(SAVE_DONE_MS));
    expect(screen.getByTestId("save-status").textContent).toBe("Saved devices stay on this computer.");
  });

  it("gives a second save made during the confirmation its own full 2 s", async () => {
    await mount();
    vi.useFakeTimers({ shouldAdvanceTime: true });
    fireEvent.click(fill("1234567890"));
    await flush();
    act(() => vi.advanceTimersByTime(SAVE_DONE_MS - 500));
    fireEvent.click(fill("5556667777"));
    await flush();
    act(() => vi.advanceTimersByTime(1000));
    expect(screen.getByTestId("save-status").textContent).toBe("Device saved.");
    act(() => vi.advanceTimersByTime(SAVE_DONE_MS));
    expect(screen.getByTestId("save-status").textContent).toBe("Saved devices stay on this computer.");
  });

  it("saves with trust normal when chosen", async () => {
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "Normal", pressed: false }));
    fireEvent.click(fill("1234567890"));
    await flush();
    expect(calls(fake, "save_device")[0].trust).toBe("normal");
  });

  it("names the backend's reason and keeps the input when saving fails", async () => {
    fake.failures.set("save_device", "the PIN must be 6 digits");
    await mount();
    fireEvent.click(fill("1234567890", "12345"));
    await flush();
    expect(screen.getByTestId("saved-error").textContent).toBe("Couldn't save the device: the PIN must be 6 digits");
    expect((screen.getByLabelText("PIN (optional)") as HTMLInputElement).value).toBe("12345");
    expect(calls(fake, "list_saved_devices")).toHaveLength(1);
  });
});

describe("outside the desktop program", () => {
  it("shows the hint, and a valid submit calls nothing but confirms", async () => {
    delete window.__VORLAN_NATIVE__;
    await mount();
    expect(screen.getByText(/need the Vorlan desktop app/)).toBeTruthy();
    fireEvent.click(fill("1234567890"));
    await flush();
    expect(screen.getByTestId("save-status").textContent).toBe("Device saved.");
    expect(fake.calls).toEqual([]);
  });
});

it.each([
  ["1234567890", "123-456-7890"],
  ["123456789", "123456789"],
  ["12345678901", "12345678901"],
])("formats the host ID %s as %s", (id, shown) => {
  expect(formatHostId(id)).toBe(shown);
});

it("formats a saved time as ISO when the language tag is unknown to the formatter", () => {
  expect(formatSavedTime(0, "not a tag!!")).toBe("1970-01-01T00:00:00.000Z");
});
