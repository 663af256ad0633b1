// Links of the "vorlan" scheme that reach the interface. Installed once when the
// main document loads; only the desktop program delivers links.
import { isDesktop } from "./bridge";

export async function initDeepLinks(): Promise<void> {
  if (!isDesktop()) return;
}
