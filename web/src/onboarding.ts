// The flag that says a first hosted session has connected on this installation.

export const ONBOARDED_KEY = "vorlan:onboarded:v2";

export function isOnboarded(): boolean {
  try {
    return window.localStorage.getItem(ONBOARDED_KEY) === "1";
  } catch {
    return false;
  }
}

export function markOnboarded(): void {
  try {
    window.localStorage.setItem(ONBOARDED_KEY, "1");
  } catch {
    // storage unavailable: the flag simply stays clear
  }
}

export function resetOnboarded(): void {
  try {
    window.localStorage.removeItem(ONBOARDED_KEY);
  } catch {
    // storage unavailable
  }
}
