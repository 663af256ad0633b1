// The shell's account-dependent parts while the account state is still loading, and
// the settings hook re-rendering on changes made elsewhere in the window.
import { describe, expect, it } from "vitest";
import { act, render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import type { SupabaseClient } from "@supabase/supabase-js";
import "../src/shared/i18n";
import { AuthProvider } from "../src/auth/AuthProvider";
import { AuthGate } from "../src/layout/AuthGate";
import { UserMenu } from "../src/layout/UserMenu";
import { updateSettings, useSettings } from "../src/shared/settings";

/** An account client whose stored-session read never answers: the state stays "loading". */
const pendingClient = {
  auth: {
    getSession: () => new Promise(() => {}),
    onAuthStateChange: () => ({ data: { subscription: { unsubscribe() {} } } }),
  },
} as unknown as SupabaseClient;

describe("while the account state is loading", () => {
  it("the gate and the user menu show their placeholders, not the sign-in offer", () => {
    render(
      <MemoryRouter>
        <AuthProvider client={pendingClient}>
          <AuthGate pageKey="team" />
          <UserMenu />
        </AuthProvider>
      </MemoryRouter>,
    );
    expect(screen.getByTestId("auth-gate-loading")).toBeTruthy();
    expect(screen.queryByTestId("auth-gate-signin")).toBeNull();
    expect(screen.getByTestId("user-menu-loading")).toBeTruthy();
    expect(screen.queryByTestId("user-menu-anonymous")).toBeNull();
  });
});

describe("useSettings", () => {
  it("re-renders on every change from any caller in the window", () => {
    const seen: string[] = [];
    function Reader() {
      const [settings] = useSettings();
      seen.push(settings.scaleMode);
      return <span data-testid="mode">{settings.scaleMode}</span>;
    }
    render(<Reader />);
    act(() => void updateSettings({ scaleMode: "fill" }));
    expect(screen.getByTestId("mode").textContent).toBe("fill");
    act(() => void updateSettings({ scaleMode: "actual" }));
    expect(screen.getByTestId("mode").textContent).toBe("actual");
    expect(seen.at(-1)).toBe("actual");
  });
});
