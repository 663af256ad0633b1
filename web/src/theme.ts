// Applies the stored colour theme to the main document and keeps it current.
import { getSettings, subscribeSettings, type ThemeSetting } from "./shared";

const DARK_QUERY = "(prefers-color-scheme: dark)";

export type ResolvedTheme = "dark" | "light";

export function resolveTheme(theme: ThemeSetting): ResolvedTheme {
  if (theme === "dark" || theme === "light") return theme;
  const query = typeof window.matchMedia === "function" ? window.matchMedia(DARK_QUERY) : null;
  return query?.matches ? "dark" : "light";
}

export function applyTheme(theme: ThemeSetting): void {
  document.documentElement.setAttribute("data-theme", resolveTheme(theme));
}

let started = false;

export function initTheme(): void {
  if (started) return;
  started = true;
  applyTheme(getSettings().theme);
  subscribeSettings((settings) => applyTheme(settings.theme));
  if (typeof window.matchMedia !== "function") return;
  const query = window.matchMedia(DARK_QUERY);
  const follow = () => {
    if (getSettings().theme === "system") applyTheme("system");
  };
  if (typeof query.addEventListener === "function") query.addEventListener("change", follow);
  else if (typeof query.addListener === "function") query.addListener(follow);
}
