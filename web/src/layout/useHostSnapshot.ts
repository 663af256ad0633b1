import { useEffect, useState } from "react";
import { getHostSnapshot, onSnapshot, type AppSnapshot } from "../bridge";

/** The host state as the backend last reported it; null while no host runs. */
export function useHostSnapshot(): AppSnapshot | null {
  const [snapshot, setSnapshot] = useState<AppSnapshot | null>(null);

  useEffect(() => {
    let gone = false;
    let unlisten: (() => void) | null = null;
    void (async () => {
      try {
        const first = await getHostSnapshot();
        if (gone) return;
        setSnapshot(first);
      } catch (err) {
        // Without a first snapshot there is nothing to follow for the life of the shell.
        console.warn("[vorlan] get_host_snapshot failed:", err);
        return;
      }
      try {
        const remove = await onSnapshot((next) => {
          if (!gone) setSnapshot(next);
        });
        if (gone) remove();
        else unlisten = remove;
      } catch (err) {
        console.warn("[vorlan] app:snapshot subscription failed:", err);
      }
    })();
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);

  return snapshot;
}
