// The account pages against the stand-in account service, through the real account client.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router-dom";
import type { SupabaseClient } from "@supabase/supabase-js";
import i18n from "../src/shared/i18n";
import en from "../src/shared/locales/en.json";
import { AuthProvider } from "../src/auth/AuthProvider";
import { NOT_CONFIGURED_ERROR, createAccountClient } from "../src/auth/client";
import { LoginPage, loginErrorText } from "../src/pages/account/LoginPage";
import { RegisterPage, ResetPage, VerifyPage, canSignUp, signUpErrorText } from "../src/pages/account/AccountFrames";
import { AccountTab } from "../src/pages/settings/AccountTab";
import { startFakeAccountService, type FakeAccountService } from "../fake-account/server.mjs";

let fake: FakeAccountService;
beforeAll(async () => {
  fake = await startFakeAccountService();
});
afterAll(() => fake.close());
beforeEach(async () => {
  await i18n.changeLanguage("en");
});
afterEach(() => {
  fake.clearFailures();
  fake.log.length = 0;
});

const t = i18n.t.bind(i18n);
let seq = 0;
const newEmail = () => `page${++seq}@example.test`;

let where = "";
function Where() {
  const l = useLocation();
  where = l.pathname + l.search;
  return null;
}

function open(path: string, client: SupabaseClient | null = createAccountClient(fake.url, fake.key)) {
  return render(
    <MemoryRouter initialEntries={[path]}>
      <AuthProvider client={client}>
        <Routes>
          <Route path="/login" element={<LoginPage />} />
          <Route path="/register" element={<RegisterPage />} />
          <Route path="/reset" element={<ResetPage />} />
          <Route path="/verify" element={<VerifyPage />} />
          <Route path="/account" element={<AccountTab />} />
          <Route path="*" element={<p>elsewhere</p>} />
        </Routes>
        <Where />
      </AuthProvider>
    </MemoryRouter>,
  );
}

const type = (id: string, value: string) => fireEvent.change(document.getElementById(id)!, { target: { value } });

describe("error texts", () => {
  it.each([
    ["Invalid login credentials", en.auth.error.invalid_login],
    ["INVALID LOGIN credentials", en.auth.error.invalid_login],
    ["Email not confirmed", en.auth.error.email_not_confirmed],
    ["email NOT confirmed yet", en.auth.error.email_not_confirmed],
    [NOT_CONFIGURED_ERROR, en.auth.not_configured_hint],
    ["Failed to fetch", "Failed to fetch"],
  ])("sign-in %j", (error, text) => expect(loginErrorText(t, error)).toBe(text));

  it.each([
    ["User already registered", en.auth.error.email_already_registered],
    ["A user with this email address has already been registered", en.auth.error.email_already_registered],
    ["Password should be at least 6 characters.", en.auth.error.weak_password],
    ["Weak password", en.auth.error.weak_password],
    [NOT_CONFIGURED_ERROR, en.auth.not_configured_hint],
    ["rate limited", "rate limited"],
  ])("sign-up %j", (error, text) => expect(signUpErrorText(t, error)).toBe(text));
});

describe("sign-up", () => {
  const ok = { busy: false, configured: true, consent: true, name: "Al", email: "a@b", password: "12345678" };
  it.each([
    ["all good", ok, true],
    ["a name of one character after trimming", { ...ok, name: "  A  " }, false],
    ["two characters surrounded by blanks", { ...ok, name: "  Al  " }, true],
    ["an e-mail without @", { ...ok, email: "ab.example" }, false],
    ["a password of 7 characters", { ...ok, password: "1234567" }, false],
    ["the consent box unchecked", { ...ok, consent: false }, false],
    ["busy", { ...ok, busy: true }, false],
    ["no account service", { ...ok, configured: false }, false],
  ])("%s", (_n, form, enabled) => expect(canSignUp(form)).toBe(enabled));

  it("sends the trimmed values and shows the e-mail exactly as typed", async () => {
    open("/register");
    const email = newEmail();
    type("register-name", "  Ada Lovelace ");
    type("register-email", `  ${email} `);
    type("register-password", "difference engine");
    const submit = screen.getByRole("button", { name: en.auth.register.submit }) as HTMLButtonElement;
    expect(submit.disabled).toBe(true);
    fireEvent.click(document.getElementById("register-consent")!);
    expect(submit.disabled).toBe(false);
    fireEvent.click(submit);
    await screen.findByText(en.auth.register.check_email_title);
    // an e-mail input drops surrounding blanks itself, so the subtitle shows the bare address
    screen.getByText(en.auth.register.check_email_subtitle.replace("{{email}}", email));
    const req = fake.log.find((r) => r.path === "/auth/v1/signup")!;
    expect(req.body).toMatchObject({ email, data: { display_name: "Ada Lovelace" } });
  });

  it("shows the friendlier text for an address already registered", async () => {
    const email = newEmail();
    fake.addUser({ email, password: "whatever1" });
    open("/register");
    type("register-name", "Ada");
    type("register-email", email);
    type("register-password", "difference engine");
    fireEvent.click(document.getElementById("register-consent")!);
    fireEvent.click(screen.getByRole("button", { name: en.auth.register.submit }));
    expect((await screen.findByRole("alert")).textContent).toBe(en.auth.error.email_already_registered);
  });

  it("the privacy link opens a new window without opener or referrer", () => {
    open("/register");
    const a = screen.getByRole("link", { name: en.auth.register.kvkk_link });
    expect(a.getAttribute("target")).toBe("_blank");
    expect(a.getAttribute("rel")).toBe("noopener noreferrer");
    expect(new URL(a.getAttribute("href")!).pathname).toBe("/privacy");
  });
});

describe("verify", () => {
  it("shows a link's error as plain text inside the card, never as markup", async () => {
    const hostile = '<img src=x onerror="window.__pwned=1"><b>bold</b>';
    open(`/verify?error=${encodeURIComponent(hostile)}`);
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toBe(en.auth.verify.body_error.replace("{{detail}}", hostile));
    expect(alert.querySelector("img, b")).toBeNull();
    screen.getByRole("heading", { name: en.auth.verify.title_error });
  });

  it.each([
    ["no token while signed out", () => "/verify", en.auth.verify.missing_token],
    ["an unknown token", () => "/verify?token_hash=nope&type=signup", "Email link is invalid or has expired"],
  ])("%s ends in the error card", async (_n, path, detail) => {
    open(path());
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toBe(en.auth.verify.body_error.replace("{{detail}}", detail));
    screen.getByRole("link", { name: en.auth.verify.try_register_again });
  });

  it("a good token confirms the address and signs in", async () => {
    const email = newEmail();
    fake.addUser({ email, password: "pw123456", confirmed: false });
    const token = fake.issueVerifyToken(email, "signup");
    open(`/verify?token=${token}`);
    await screen.findByText(en.auth.verify.title_success);
    const req = fake.log.find((r) => r.path === "/auth/v1/verify")!;
    expect(req.body).toMatchObject({ token_hash: token, type: "signup" });
  });

  it("without an account service shows the not-configured text alone", async () => {
    open("/verify?token=abc", null);
    expect((await screen.findByRole("alert")).textContent).toBe(en.auth.not_configured_hint);
  });
});

describe("reset", () => {
  it("asks for a link and shows the sent card", async () => {
    open("/reset");
    type("reset-email", " someone@example.test ");
    fireEvent.click(screen.getByRole("button", { name: en.auth.reset.request_submit }));
    await screen.findByText(en.auth.reset.sent_title);
    expect(fake.log.find((r) => r.path === "/auth/v1/recover")!.body).toMatchObject({ email: "someone@example.test" });
  });

  it("signed in: the new-password form, the mismatch note, the change, then the connections page", async () => {
    const email = newEmail();
    fake.addUser({ email, password: "old password" });
    open("/login");
    type("login-email", email);
    type("login-password", "old password");
    fireEvent.click(screen.getByRole("button", { name: en.auth.login.submit }));
    await waitFor(() => expect(where).toBe("/connections"));
    screen.getByText("elsewhere");
    // a fresh page on /reset with the stored session
    open("/reset");
    await screen.findByText(en.auth.reset.set_title);
    const submit = () => screen.getAllByRole("button", { name: en.auth.reset.set_submit }).at(-1) as HTMLButtonElement;
    type("set-password", "new password");
    type("set-password-confirm", "new passwore");
    screen.getByText(en.auth.reset.mismatch);
    expect(submit().disabled).toBe(true);
    type("set-password-confirm", "new password");
    expect(screen.queryByText(en.auth.reset.mismatch)).toBeNull();
    expect(submit().disabled).toBe(false);
    fireEvent.click(submit());
    await screen.findByText(en.auth.reset.set_done);
    const put = fake.log.find((r) => r.path === "/auth/v1/user" && r.method === "PUT")!;
    expect(put.body).toMatchObject({ password: "new password" });
    await waitFor(() => expect(where).toBe("/connections"), { timeout: 3000 });
  });
});

describe("the settings' account tab", () => {
  it.each([
    ["with an account service", true],
    ["without one", false],
  ])("signed out %s offers sign-in", async (_n, configured) => {
    open("/account", configured ? createAccountClient(fake.url, fake.key) : null);
    await screen.findByText(en.settings.v2.account_title);
    if (configured) {
      expect(screen.getByRole("link", { name: en.auth_gate.login_cta }).getAttribute("href")).toBe("/login");
    } else {
      expect((screen.getByRole("button", { name: en.auth_gate.login_cta }) as HTMLButtonElement).disabled).toBe(true);
      screen.getByText(en.settings.v2.account_stub_hint);
    }
  });

  it("a refused rename shows the service's text, never the saved note, and keeps the name", async () => {
    const email = newEmail();
    const id = fake.addUser({ email, password: "pw123456", display_name: "Ada Lovelace" });
    open("/login");
    type("login-email", email);
    type("login-password", "pw123456");
    fireEvent.click(screen.getByRole("button", { name: en.auth.login.submit }));
    await waitFor(() => expect(where).toBe("/connections"));
    open("/account");
    await screen.findByText("Ada Lovelace");
    const save = () => screen.getByRole("button", { name: en.settings.v2.account_save }) as HTMLButtonElement;
    expect(save().disabled).toBe(true); // unchanged
    type("account-display-name", "   ");
    expect(save().disabled).toBe(true); // empty after trimming
    fake.failRoute("PATCH", "/rest/v1/profiles", 500);
    type("account-display-name", " Augusta ");
    fireEvent.click(save());
    expect((await screen.findByRole("alert")).textContent).toBe("forced failure");
    expect(screen.queryByText(en.settings.v2.account_saved)).toBeNull();
    expect(screen.getByTestId("account-name").textContent).toBe("Ada Lovelace");
    expect(fake.profileOf(id)?.display_name).toBe("Ada Lovelace");

    fake.clearFailures();
    fireEvent.click(save());
    await screen.findByText(en.settings.v2.account_saved);
    expect(fake.profileOf(id)?.display_name).toBe("Augusta");
    await waitFor(() => expect(screen.getByTestId("account-name").textContent).toBe("Augusta"));
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
