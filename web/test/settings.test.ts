import { beforeEach, describe, expect, it, vi } from "vitest";
import {
  DEFAULT_SETTINGS,
  SETTINGS_KEY,
  getSettings,
  loadUiSettings,
  resetSettingsCacheForTests,
  scaleModeClass,
  subscribeSettings,
  updateSettings,
  type UiSettings,
} from "../src/shared/settings";

const D = DEFAULT_SETTINGS;

describe("reading the stored settings", () => {
  const cases: Array<[string, string | null, UiSettings]> = [
    ["nothing stored", null, { ...D }],
    ["empty text", "", { ...D }],
    ["text that is not JSON", "{not json", { ...D }],
    ["JSON null", "null", { ...D }],
    ["a JSON array", "[1,2]", { ...D }],
    ["a JSON string", '"dark"', { ...D }],
    ["a number", "42", { ...D }],
    [
      "a complete valid record",
      JSON.stringify({ scaleMode: "actual", showStats: true, locale: "en", analyticsOptIn: true, theme: "light" }),
      { scaleMode: "actual", showStats: true, locale: "en", analyticsOptIn: true, theme: "light" },
    ],
    ["unknown locale, valid theme", JSON.stringify({ locale: "de", theme: "dark" }), { ...D, theme: "dark" }],
    ["wrong types repaired field by field", JSON.stringify({ scaleMode: 3, showStats: "yes", locale: null, analyticsOptIn: 1, theme: "DARK" }), { ...D }],
    ["valid fields kept beside invalid ones", JSON.stringify({ scaleMode: "fill", showStats: "true", theme: "purple" }), { ...D, scaleMode: "fill" }],
    ["case matters", JSON.stringify({ scaleMode: "Fit", locale: "EN" }), { ...D }],
    ["unknown members dropped", JSON.stringify({ locale: "en", extra: 1, nested: { a: 1 } }), { ...D, locale: "en" }],
  ];

  it.each(cases)("%s", (_name, stored, expected) => {
    if (stored !== null) window.localStorage.setItem(SETTINGS_KEY, stored);
    const settings = loadUiSettings();
    expect(settings).toEqual(expected);
    expect(Object.keys(settings).sort()).toEqual(Object.keys(D).sort());
  });

  it("falls back to the defaults when storage itself throws", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("storage disabled");
    });
    expect(loadUiSettings()).toEqual({ ...D });
  });

  it("starts in Turkish with the system theme, fit scaling and no statistics", () => {
    expect(D).toEqual({ scaleMode: "fit", showStats: false, locale: "tr", analyticsOptIn: false, theme: "system" });
  });
});

describe("updating the settings", () => {
  beforeEach(() => resetSettingsCacheForTests());

  it("writes a complete, valid record after unparsable storage", () => {
    window.localStorage.setItem(SETTINGS_KEY, "garbage");
    expect(getSettings()).toEqual({ ...D });
    updateSettings({ showStats: true });
    expect(JSON.parse(window.localStorage.getItem(SETTINGS_KEY)!)).toEqual({ ...D, showStats: true });
  });

  it("drops unknown stored members at the next write", () => {
    window.localStorage.setItem(SETTINGS_KEY, JSON.stringify({ locale: "en", legacy: true }));
    getSettings();
    updateSettings({ theme: "dark" });
    expect(JSON.parse(window.localStorage.getItem(SETTINGS_KEY)!)).toEqual({ ...D, locale: "en", theme: "dark" });
  });

  it("lays the partial record over the cached one and tells listeners in order", () => {
    const calls: string[] = [];
    const seen: UiSettings[] = [];
    subscribeSettings((s) => {
      calls.push("first");
      seen.push(s);
    });
    const remove = subscribeSettings(() => calls.push("second"));
    updateSettings({ locale: "en" });
    remove();
    updateSettings({ scaleMode: "fill" });
    expect(calls).toEqual(["first", "second", "first"]);
    expect(seen[1]).toEqual({ ...D, locale: "en", scaleMode: "fill" });
    expect(getSettings()).toEqual(seen[1]);
  });

  it("keeps the new record for this window when the write fails", () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota exceeded");
    });
    const listener = vi.fn();
    subscribeSettings(listener);
    expect(() => updateSettings({ locale: "en" })).not.toThrow();
    expect(getSettings().locale).toBe("en");
    expect(listener).toHaveBeenCalledWith({ ...D, locale: "en" });
  });

  it("reads storage once and then serves the cached copy", () => {
    getSettings();
    window.localStorage.setItem(SETTINGS_KEY, JSON.stringify({ locale: "en" }));
    expect(getSettings().locale).toBe("tr");
  });
});

describe("scaleModeClass", () => {
  it.each([
    ["fit", "object-contain"],
    ["fill", "object-cover"],
    ["actual", "object-none"],
  ] as const)("%s gives %s", (mode, cls) => expect(scaleModeClass(mode)).toBe(cls));
});
