// The update banner against the injected-object stand-in: one check per load, the offer,
// the progress with and without a known length, a failure with its text, and dismissing.
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import "../src/shared/i18n";
import { updateSettings } from "../src/shared/settings";
import type { UpdaterEvent } from "../src/bridge/native";
import { UpdateBanner, updatePercent } from "../src/update/UpdateBanner";
import { installFakeNative, type FakeNative } from "./fakeNative";

const flush = () =>
  act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });

const release = { rid: 3, version: "0.7.0", currentVersion: "0.6.1", body: "Faster connects\nFixes", date: "2026-12-01" };

/** Lets the test hand out the installer's events one by one, and end it. */
function stepwiseInstall(fake: FakeNative) {
  let emit: (e: UpdaterEvent) => void = () => {};
  let finish: (err?: string) => void = () => {};
  fake.updaterDownloadAndInstall = (_rid, onEvent) =>
    new Promise<void>((resolve, reject) => {
      emit = onEvent;
      finish = (err) => (err ? reject(err) : resolve());
    });
  return {
    event: async (e: UpdaterEvent) => {
      emit(e);
      await flush();
    },
    end: async (err?: string) => {
      finish(err);
      await flush();
    },
  };
}

let fake: FakeNative;
beforeAll(async () => {
  await import("../src/bridge/framework/updater");
});
beforeEach(() => {
  updateSettings({ locale: "en" });
  fake = installFakeNative();
});

async function mount() {
  const r = render(<UpdateBanner />);
  await flush();
  return r;
}

describe("the update banner", () => {
  it("shows nothing without a release, and checks only once", async () => {
    const { rerender } = await mount();
    rerender(<UpdateBanner />);
    await flush();
    expect(screen.queryByTestId("update-banner")).toBeNull();
    expect(fake.updateChecks).toBe(1);
  });

  it("offers a release with both versions and its notes; empty notes show no notes section", async () => {
    fake.update = release;
    const first = await mount();
    expect(screen.getByText("Vorlan 0.7.0 is available")).toBeTruthy();
    expect(screen.getByText("Installed: 0.6.1")).toBeTruthy();
    expect(screen.getByText("Release notes")).toBeTruthy();
    first.unmount();
    fake.update = { ...release, body: "" };
    await mount();
    expect(screen.queryByText("Release notes")).toBeNull();
  });

  it("follows a download of known length in percent, hiding both buttons meanwhile", async () => {
    fake.update = release;
    const install = stepwiseInstall(fake);
    await mount();
    fireEvent.click(screen.getByTestId("update-install"));
    await flush();
    expect(screen.getByTestId("update-status").textContent).toBe("Starting download…");
    expect(screen.queryByTestId("update-install")).toBeNull();
    expect(screen.queryByLabelText("Dismiss update")).toBeNull();
    await install.event({ event: "Started", data: { contentLength: 1000 } });
    await install.event({ event: "Progress", data: { chunkLength: 333 } });
    expect(screen.getByTestId("update-status").textContent).toBe("Downloading… 33%");
    expect(screen.getByTestId("update-bar").style.width).toBe("33%");
    await install.event({ event: "Progress", data: { chunkLength: 667 } });
    expect(screen.getByTestId("update-status").textContent).toBe("Downloading… 100%");
    await install.event({ event: "Finished" });
    await install.end();
    expect(screen.getByTestId("update-status").textContent).toBe("Installing…");
  });

  it("shows the bar at 30 % without a percentage when the length is unknown", async () => {
    fake.update = release;
    const install = stepwiseInstall(fake);
    await mount();
    fireEvent.click(screen.getByTestId("update-install"));
    await install.event({ event: "Started", data: {} });
    await install.event({ event: "Progress", data: { chunkLength: 5000 } });
    expect(screen.getByTestId("update-status").textContent).toBe("Downloading…");
    expect(screen.getByTestId("update-bar").style.width).toBe("30%");
  });

  it("shows a failure's text and offers the button again", async () => {
    fake.update = release;
    const install = stepwiseInstall(fake);
    await mount();
    fireEvent.click(screen.getByTestId("update-install"));
    await install.event({ event: "Started", data: { contentLength: 10 } });
    await install.end("signature verification failed: the package was changed");
    expect(screen.getByTestId("update-error").textContent).toBe("Update failed: signature verification failed: the package was changed");
    expect(screen.getByTestId("update-install")).toBeTruthy();
    expect(screen.getByLabelText("Dismiss update")).toBeTruthy();
  });

  it("reports a release withdrawn since the check as a failure", async () => {
    fake.update = release;
    await mount();
    fake.update = null;
    fireEvent.click(screen.getByTestId("update-install"));
    await flush();
    expect(screen.getByTestId("update-error").textContent).toBe("Update failed: no update available");
  });

  it("stays hidden once dismissed, until the next load", async () => {
    fake.update = release;
    const first = await mount();
    fireEvent.click(screen.getByLabelText("Dismiss update"));
    expect(screen.queryByTestId("update-banner")).toBeNull();
    first.unmount();
    await mount();
    expect(screen.getByTestId("update-banner")).toBeTruthy();
  });
});

it.each([
  [null, null],
  [{ status: "downloading", downloaded: 5, contentLength: null }, null],
  [{ status: "downloading", downloaded: 5, contentLength: 0 }, null],
  [{ status: "downloading", downloaded: 333, contentLength: 1000 }, 33],
  [{ status: "finished", downloaded: 1000, contentLength: 1000 }, 100],
] as const)("reads %o as %s percent", (progress, pct) => {
  expect(updatePercent(progress)).toBe(pct);
});
