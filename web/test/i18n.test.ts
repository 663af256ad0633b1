import { readFileSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import en from "../src/shared/locales/en.json";
import tr from "../src/shared/locales/tr.json";
import i18n from "../src/shared/i18n";
import { updateSettings } from "../src/shared/settings";

type Table = { [key: string]: string | Table };

function flatten(table: Table, prefix = ""): Map<string, string> {
  const out = new Map<string, string>();
  for (const [name, value] of Object.entries(table)) {
    const key = prefix ? `${prefix}.${name}` : name;
    if (typeof value === "string") out.set(key, value);
    else for (const [k, v] of flatten(value, key)) out.set(k, v);
  }
  return out;
}

const TR = flatten(tr as Table);
const EN = flatten(en as Table);
const placeholders = (text: string) => [...text.matchAll(/\{\{\s*(\w+)\s*\}\}/g)].map((m) => m[1]).sort();

/** A key the tables can answer: a plain key, or the stem of a plural pair. */
function known(key: string): boolean {
  return TR.has(key) || (TR.has(`${key}_one`) && TR.has(`${key}_other`));
}

// Keys that callers build from a prefix and a value, with every value they can produce.
const DYNAMIC_FAMILIES: Record<string, readonly string[]> = {
  "settings.v2.service_state_": ["missing", "stopped", "start_pending", "stop_pending", "running", "continue_pending", "pause_pending", "paused"],
  "settings.v2.service_badge_": ["missing", "stopped", "start_pending", "stop_pending", "running", "continue_pending", "pause_pending", "paused"],
  "settings.v2.bandwidth_": ["auto", "low", "medium", "high", "manual"].flatMap((p) => [p, p + "_desc"]),
  "session.state_": ["idle", "connecting", "connected", "error"],
  "errors.connect_timeout.": ["signaling", "host", "peer"],
  "session.tool_": ["annotate", "cursor", "voice", "chat", "record", "bandwidth", "monitors", "file", "clipboard", "request_control", "settings", "disconnect"],
  "topbar.session_": ["pending_viewer", "connecting", "connected"],
  "connections.greeting_": ["morning", "afternoon", "evening", "night"],
  "connections.stat_": ["sessions_this_week", "total_connects", "success_rate", "avg_rtt"],
  "auth_gate.": ["team", "audit"].flatMap((p) => ["_title", "_body", "_coming_title", "_coming_body", "_coming_phase"].map((s) => p + s)),
};

function sourceFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sourceFiles(path);
    return /\.(ts|tsx)$/.test(name) ? [path] : [];
  });
}

const GROUPS = Object.keys(tr).join("|");
const KEY_LITERAL = new RegExp(`["'\`]((?:${GROUPS})\\.[a-z0-9_.]*)["'\`$]`, "g");

describe("translation tables", () => {
  it("hold exactly the same keys in Turkish and English", () => {
    const onlyTr = [...TR.keys()].filter((k) => !EN.has(k));
    const onlyEn = [...EN.keys()].filter((k) => !TR.has(k));
    expect({ onlyTr, onlyEn }).toEqual({ onlyTr: [], onlyEn: [] });
  });

  it("give every key a non-empty text with the same placeholders in both languages", () => {
    const problems: string[] = [];
    for (const [key, trText] of TR) {
      const enText = EN.get(key) ?? "";
      if (!trText.trim() || !enText.trim()) problems.push(`${key}: empty`);
      if (placeholders(trText).join() !== placeholders(enText).join()) problems.push(`${key}: placeholders differ`);
    }
    expect(problems).toEqual([]);
  });

  it("answer every key the code uses", () => {
    const missing: string[] = [];
    const unregistered: string[] = [];
    const seen = new Set<string>();
    for (const file of sourceFiles(join(__dirname, "../src"))) {
      const text = readFileSync(file, "utf8");
      for (const m of text.matchAll(KEY_LITERAL)) {
        const key = m[1];
        seen.add(key);
        const isPrefix = m[0].endsWith("$") || key.endsWith(".") || key.endsWith("_");
        if (!isPrefix) {
          if (!known(key)) missing.push(`${file}: ${key}`);
        } else if (!Object.keys(DYNAMIC_FAMILIES).some((family) => family.startsWith(key) || key.startsWith(family))) {
          unregistered.push(`${file}: ${key}…`);
        }
      }
    }
    expect({ missing, unregistered }).toEqual({ missing: [], unregistered: [] });
    // the scan must see the keys of the shell, else it checks nothing
    expect(seen).toContain("nav.connections");
    expect(seen).toContain("topbar.return_to_session");
  });

  it("answer every key that is built from a prefix", () => {
    const missing = Object.entries(DYNAMIC_FAMILIES).flatMap(([prefix, values]) =>
      values.map((v) => prefix + v).filter((key) => !TR.has(key)),
    );
    expect(missing).toEqual([]);
  });
});

describe("translation function", () => {
  afterEach(async () => {
    await i18n.changeLanguage("tr");
  });

  it.each([
    ["tr", 1, "1 bağlantı"],
    ["tr", 5, "5 bağlantı"],
    ["en", 1, "1 connection"],
    ["en", 0, "0 connections"],
    ["en", 2, "2 connections"],
  ])("connections.connects_count in %s with %i", async (lng, count, text) => {
    await i18n.changeLanguage(lng);
    expect(i18n.t("connections.connects_count", { count })).toBe(text);
  });

  it("inserts values without HTML escaping", async () => {
    await i18n.changeLanguage("en");
    expect(i18n.t("update.available_title", { version: "<b>1.0</b>" })).toBe("Vorlan <b>1.0</b> is available");
  });

  it("leaves a placeholder visible when its value is not passed", async () => {
    await i18n.changeLanguage("en");
    expect(i18n.t("update.available_title")).toBe("Vorlan {{version}} is available");
  });

  it("falls back to Turkish, then to the key itself", async () => {
    i18n.addResource("tr", "translation", "only_turkish", "Sadece Türkçe");
    try {
      await i18n.changeLanguage("en");
      expect(i18n.t("only_turkish")).toBe("Sadece Türkçe");
      expect(i18n.t("settings.v2.service_state_exploded")).toBe("settings.v2.service_state_exploded");
    } finally {
      i18n.removeResourceBundle("tr", "translation");
      i18n.addResourceBundle("tr", "translation", tr);
    }
  });

  it("follows the stored locale and sets the document's language attribute", () => {
    updateSettings({ locale: "en" });
    expect(i18n.language).toBe("en");
    expect(document.documentElement.lang).toBe("en");
    expect(i18n.t("nav.connections")).toBe("Connections");
    updateSettings({ locale: "tr" });
    expect(document.documentElement.lang).toBe("tr");
    expect(i18n.t("nav.connections")).toBe("Bağlantılar");
  });
});
