import { describe, expect, it } from "vitest";
import { AccountConfigError, readAccountConfig } from "../build/account-config";

const KEY = "sb_publishable_abcdefghijklmnopqrstuvwxyz01234";
const jwt = (payload: object) =>
  ["e30", Buffer.from(JSON.stringify(payload)).toString("base64url"), "sig"].join(".");

describe("account service build settings", () => {
  it("leaves the service out when neither value is set", () => {
    expect(readAccountConfig({})).toBeNull();
    expect(readAccountConfig({ VORLAN_ACCOUNT_URL: " ", VORLAN_ACCOUNT_KEY: "" })).toBeNull();
  });

  it.each([
    ["https address", "https://abc.accounts.example/", { url: "https://abc.accounts.example", key: KEY }],
    ["http on 127.0.0.1", "http://127.0.0.1:54321", { url: "http://127.0.0.1:54321", key: KEY }],
    ["http on localhost", "http://localhost:8000/", { url: "http://localhost:8000", key: KEY }],
  ])("accepts an %s", (_n, url, expected) => {
    expect(readAccountConfig({ VORLAN_ACCOUNT_URL: url, VORLAN_ACCOUNT_KEY: KEY })).toEqual(expected);
  });

  it.each([
    ["only the address", { VORLAN_ACCOUNT_URL: "https://a.example" }, /set together/],
    ["only the key", { VORLAN_ACCOUNT_KEY: KEY }, /set together/],
    ["not a URL", { VORLAN_ACCOUNT_URL: "accounts", VORLAN_ACCOUNT_KEY: KEY }, /not a URL/],
    ["plain http to another machine", { VORLAN_ACCOUNT_URL: "http://accounts.example", VORLAN_ACCOUNT_KEY: KEY }, /https/],
    ["another scheme", { VORLAN_ACCOUNT_URL: "ftp://accounts.example", VORLAN_ACCOUNT_KEY: KEY }, /https/],
    ["credentials in the address", { VORLAN_ACCOUNT_URL: "https://u:p@accounts.example", VORLAN_ACCOUNT_KEY: KEY }, /credentials/],
    ["a secret key", { VORLAN_ACCOUNT_URL: "https://a.example", VORLAN_ACCOUNT_KEY: "sb_secret_abcdefghijklmnopqrstuvwxyz0123" }, /secret key/],
    ["a service-role token", { VORLAN_ACCOUNT_URL: "https://a.example", VORLAN_ACCOUNT_KEY: jwt({ role: "service_role" }) }, /secret key/],
    ["a key with blanks", { VORLAN_ACCOUNT_URL: "https://a.example", VORLAN_ACCOUNT_KEY: "sb_publishable_ab cd" }, /printable/],
  ])("refuses %s", (_n, env, message) => {
    expect(() => readAccountConfig(env)).toThrow(AccountConfigError);
    expect(() => readAccountConfig(env)).toThrow(message);
  });

  it("accepts a legacy public token", () => {
    const anon = jwt({ role: "anon" });
    expect(readAccountConfig({ VORLAN_ACCOUNT_URL: "https://a.example", VORLAN_ACCOUNT_KEY: anon })?.key).toBe(anon);
  });
});
