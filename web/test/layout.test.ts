import { describe, expect, it } from "vitest";
import { initialsOf } from "../src/layout/initials";
import { isNavCurrent, NAV_ITEMS } from "../src/layout/Sidebar";
import { showsSessionPill } from "../src/layout/TopBar";
import { greetingSlot } from "../src/pages/ConnectionsPage";
import type { AppSnapshot, AppStatus } from "../src/bridge";

describe("initialsOf", () => {
  it.each([
    ["Ada Lovelace", "AL"],
    ["  ada   byron   lovelace  ", "AB"],
    ["grace", "G"],
    ["", "?"],
    ["   ", "?"],
    [null, "?"],
    ["şule ıslak", "ŞI"],
    ["ömer\tçelik", "ÖÇ"],
  ])("%j gives %s", (name, initials) => expect(initialsOf(name)).toBe(initials));
});

describe("current navigation entry", () => {
  it.each([
    ["/connections", "/connections", true],
    ["/settings", "/settings", true],
    ["/settings/account", "/settings", true],
    ["/settingsx", "/settings", false],
    ["/saved", "/connections", false],
    ["/", "/connections", false],
  ])("%s marks %s: %s", (path, to, current) => expect(isNavCurrent(path, to)).toBe(current));

  it("lists the five entries in order", () => {
    expect(NAV_ITEMS.map((i) => [i.to, i.labelKey])).toEqual([
      ["/connections", "nav.connections"],
      ["/saved", "nav.saved"],
      ["/team", "nav.team"],
      ["/audit", "nav.audit"],
      ["/settings", "nav.settings"],
    ]);
  });
});

describe("return-to-session pill", () => {
  const snap = (status: AppStatus) => ({ status }) as AppSnapshot;
  it.each([
    [{ kind: "pending_viewer", viewer_id: "v" }, "/connections", true],
    [{ kind: "connecting", viewer_id: "v" }, "/settings", true],
    [{ kind: "connected", viewer_id: "v" }, "/team", true],
    [{ kind: "connected", viewer_id: "v" }, "/pairing", false],
    [{ kind: "idle" }, "/connections", false],
    [{ kind: "initializing" }, "/connections", false],
    [{ kind: "signaling_error", message: "x" }, "/connections", false],
    [{ kind: "shutting_down" }, "/connections", false],
  ] as Array<[AppStatus, string, boolean]>)("%j on %s: %s", (status, path, shown) =>
    expect(showsSessionPill(snap(status), path)).toBe(shown),
  );

  it("stays hidden without a snapshot or with a malformed one", () => {
    expect(showsSessionPill(null, "/connections")).toBe(false);
    expect(showsSessionPill({} as AppSnapshot, "/connections")).toBe(false);
  });
});

describe("greetingSlot", () => {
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
  ])("%i h is %s", (hour, slot) => expect(greetingSlot(hour)).toBe(slot));
});
