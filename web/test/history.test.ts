// The viewer's history of connected hosts: one entry per code, newest first, at most 25.
import { describe, expect, it } from "vitest";
import { HISTORY_KEY, HISTORY_LIMIT, addHistoryEntry, loadHistory } from "../src/history";

const at = (minute: number) => new Date(Date.UTC(2026, 0, 1, 12, minute));

describe("history", () => {
  it("starts a new code at one success and counts each later connection, keeping its label", () => {
    addHistoryEntry("123-456-7890", at(0));
    addHistoryEntry("999-999-9999", at(1));
    const stored = JSON.parse(window.localStorage.getItem(HISTORY_KEY)!);
    stored[1].label = "Office";
    stored[1].unattended = true;
    window.localStorage.setItem(HISTORY_KEY, JSON.stringify(stored));
    addHistoryEntry("123-456-7890", at(2));
    expect(loadHistory()).toEqual([
      { code: "123-456-7890", label: "Office", unattended: true, lastConnectedAt: "2026-01-01T12:02:00.000Z", successCount: 2 },
      { code: "999-999-9999", lastConnectedAt: "2026-01-01T12:01:00.000Z", successCount: 1 },
    ]);
  });

  it("keeps the newest 25", () => {
    for (let i = 0; i < HISTORY_LIMIT + 3; i++) addHistoryEntry(`code-${i}`, at(i));
    const codes = loadHistory().map((e) => e.code);
    expect(codes).toHaveLength(HISTORY_LIMIT);
    expect(codes[0]).toBe(`code-${HISTORY_LIMIT + 2}`);
    expect(codes).not.toContain("code-2");
  });

  it.each([
    ["no JSON", "{oops"],
    ["no list", '{"code":"1"}'],
    ["entries without the required fields", '[{"code":""},{"lastConnectedAt":"x"},null,7]'],
  ])("reads %s as an empty history, and adds to it", (_what, raw) => {
    window.localStorage.setItem(HISTORY_KEY, raw);
    expect(loadHistory()).toEqual([]);
    addHistoryEntry("1234567890", at(0));
    expect(loadHistory()).toHaveLength(1);
  });
});
