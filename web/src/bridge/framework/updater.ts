import { requireNative, type UpdaterEvent } from "../native";

export interface Update {
  version: string;
  currentVersion: string;
  body: string | null;
  date: string | null;
  downloadAndInstall(onEvent?: (e: UpdaterEvent) => void): Promise<void>;
}

/** Asks the program's updater for a newer release; null when none is offered. */
export async function check(): Promise<Update | null> {
  const native = requireNative();
  const found = await native.updaterCheck();
  if (!found) return null;
  return {
    version: found.version,
    currentVersion: found.currentVersion,
    body: found.body ?? null,
    date: found.date ?? null,
    downloadAndInstall: (onEvent) => native.updaterDownloadAndInstall(found.rid, onEvent ?? (() => {})),
  };
}
