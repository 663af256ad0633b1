// The interface settings of this installation and user, kept in local storage.
// Each window has its own cached copy; both read the same key.
import { useSyncExternalStore } from "react";

export type ScaleMode = "fit" | "fill" | "actual";
export type Locale = "tr" | "en";
export type ThemeSetting = "system" | "light" | "dark";

export interface UiSettings {
  scaleMode: ScaleMode;
  showStats: boolean;
  locale: Locale;
  analyticsOptIn: boolean;
  theme: ThemeSetting;
}

export const SETTINGS_KEY = "vorlan:settings:v1";

export const DEFAULT_SETTINGS: Readonly<UiSettings> = Object.freeze({
  scaleMode: "fit",
  showStats: false,
  locale: "tr",
  analyticsOptIn: false,
  theme: "system",
});

const SCALE_MODES: readonly string[] = ["fit", "fill", "actual"];
const LOCALES: readonly string[] = ["tr", "en"];
const THEMES: readonly string[] = ["light", "dark", "system"];

function oneOf<T extends string>(value: unknown, allowed: readonly string[], fallback: T): T {
  return typeof value === "string" && allowed.includes(value) ? (value as T) : fallback;
}

function bool(value: unknown, fallback: boolean): boolean {
  return typeof value === "boolean" ? value : fallback;
}

/** Reads the stored settings; every field without an allowed value takes its default. */
export function loadUiSettings(): UiSettings {
  try {
    const raw = window.localStorage.getItem(SETTINGS_KEY);
    if (!raw) return { ...DEFAULT_SETTINGS };
    const stored: unknown = JSON.parse(raw);
    if (typeof stored !== "object" || stored === null || Array.isArray(stored)) {
      return { ...DEFAULT_SETTINGS };
    }
    const s = stored as Record<string, unknown>;
    return {
      scaleMode: oneOf(s.scaleMode, SCALE_MODES, DEFAULT_SETTINGS.scaleMode),
      showStats: bool(s.showStats, DEFAULT_SETTINGS.showStats),
      locale: oneOf(s.locale, LOCALES, DEFAULT_SETTINGS.locale),
      analyticsOptIn: bool(s.analyticsOptIn, DEFAULT_SETTINGS.analyticsOptIn),
      theme: oneOf(s.theme, THEMES, DEFAULT_SETTINGS.theme),
    };
  } catch {
    return { ...DEFAULT_SETTINGS };
  }
}

/** Writes the settings; a failed write is dropped silently. */
export function saveUiSettings(settings: UiSettings): void {
  try {
    window.localStorage.setItem(SETTINGS_KEY, JSON.stringify(settings));
  } catch {
    // storage full or denied: the cached copy stays in force for this window
  }
}

type Listener = (settings: UiSettings) => void;

let cached: UiSettings | null = null;
const listeners: Listener[] = [];

/** This window's cached settings, loaded on first use. */
export function getSettings(): UiSettings {
  if (!cached) cached = loadUiSettings();
  return cached;
}

/** Lays the given fields over the cached settings, stores them and tells every listener. */
export function updateSettings(partial: Partial<UiSettings>): UiSettings {
  const next: UiSettings = { ...(cached ?? DEFAULT_SETTINGS), ...partial };
  cached = next;
  saveUiSettings(next);
  for (const listener of [...listeners]) listener(next);
  return next;
}

/** Calls the listener after every update; returns its remover. */
export function subscribeSettings(listener: Listener): () => void {
  listeners.push(listener);
  return () => {
    const i = listeners.indexOf(listener);
    if (i >= 0) listeners.splice(i, 1);
  };
}

/** The current settings and the update function; re-renders on every change in this window. */
export function useSettings(): [UiSettings, (partial: Partial<UiSettings>) => void] {
  const settings = useSyncExternalStore(subscribeSettings, getSettings, getSettings);
  return [settings, updateSettings];
}

const SCALE_CLASSES: Record<ScaleMode, string> = {
  fit: "object-contain",
  fill: "object-cover",
  actual: "object-none",
};

export function scaleModeClass(mode: ScaleMode): string {
  return SCALE_CLASSES[mode] ?? SCALE_CLASSES.fit;
}

/** Drops the cached copy so the next read goes to storage again (a page reload does the same). */
export function resetSettingsCacheForTests(): void {
  cached = null;
  listeners.length = 0;
}
