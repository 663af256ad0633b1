// The tray icon's tooltip and menu texts for a host snapshot. Only the pairing page pushes
// them; elsewhere the tray keeps the last texts it was given.
import type { TFunction } from "i18next";
import { setTrayMenuLabels, setTrayTooltip, type AppSnapshot, type AppStatusKind, type TrayMenuLabels } from "../bridge";

type Translate = TFunction | ((key: string, options?: Record<string, unknown>) => string);

interface TrayKeys {
  tooltip: string;
  status: string;
  /** Keys of the variants that name the host ID, when the kind has them. */
  withCode?: { tooltip: string; status: string };
}

const TRAY_KEYS: Record<AppStatusKind, TrayKeys> = {
  initializing: { tooltip: "host.tray.tooltip_initializing", status: "host.tray.menu_status_initializing" },
  idle: {
    tooltip: "host.tray.tooltip_idle",
    status: "host.tray.menu_status_idle",
    withCode: { tooltip: "host.tray.tooltip_idle_with_code", status: "host.tray.menu_status_idle_with_code" },
  },
  pending_viewer: { tooltip: "host.tray.tooltip_pending", status: "host.tray.menu_status_pending" },
  connecting: { tooltip: "host.tray.tooltip_connecting", status: "host.tray.menu_status_connecting" },
  connected: {
    tooltip: "host.tray.tooltip_connected",
    status: "host.tray.menu_status_connected",
    withCode: { tooltip: "host.tray.tooltip_connected_with_code", status: "host.tray.menu_status_connected_with_code" },
  },
  signaling_error: { tooltip: "host.tray.tooltip_signaling_error", status: "host.tray.menu_status_signaling_error" },
  shutting_down: { tooltip: "host.tray.tooltip_shutting_down", status: "host.tray.menu_status_shutting_down" },
};

function trayText(t: Translate, snapshot: AppSnapshot, which: "tooltip" | "status"): string {
  const keys = TRAY_KEYS[snapshot.status.kind] ?? TRAY_KEYS.initializing;
  const code = typeof snapshot.hostId === "string" && snapshot.hostId !== "" ? snapshot.hostId : null;
  if (code !== null && keys.withCode) return t(keys.withCode[which], { code });
  return t(keys[which]);
}

export function trayTooltipFor(t: Translate, snapshot: AppSnapshot): string {
  return trayText(t, snapshot, "tooltip");
}

export function trayStatusLabelFor(t: Translate, snapshot: AppSnapshot): string {
  return trayText(t, snapshot, "status");
}

export function trayMenuLabelsFor(t: Translate, snapshot: AppSnapshot): TrayMenuLabels {
  return {
    status: trayStatusLabelFor(t, snapshot),
    showWindow: t("host.tray.menu_show_window"),
    regenerate: t("host.tray.menu_regenerate"),
    disconnect: t("host.tray.menu_disconnect"),
    quit: t("host.tray.menu_quit"),
  };
}

/** Sends both texts at once; a failed call is logged and nothing else happens. */
export function pushTrayTexts(t: Translate, snapshot: AppSnapshot): void {
  setTrayTooltip(trayTooltipFor(t, snapshot)).catch((err) => console.warn("[vorlan] set_tray_tooltip failed:", err));
  setTrayMenuLabels(trayMenuLabelsFor(t, snapshot)).catch((err) =>
    console.warn("[vorlan] set_tray_menu_labels failed:", err),
  );
}
