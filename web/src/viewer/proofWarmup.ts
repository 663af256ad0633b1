// A first connect to a host waits for the PIN's proof, which the program computes on its main
// thread in tens of milliseconds (more while that thread also draws). The program keeps the
// last few proofs it computed, so the connect dialog asks for the proof as soon as it holds a
// whole host ID and a whole PIN: when the user then connects, the session finds it at hand.
// The answer itself is not used here, and a failure changes nothing: the session asks again.
import { computePasswordProof } from "../bridge";
import { signalingHostId } from "./session";

const HOST_ID = /^\d{10}$/u;
const PIN = /^\d{6}$/u;
// The program keeps four; asking for more than that again would only redo work.
const REMEMBERED = 4;

const asked: string[] = [];

/** Asks the program for the proof of a complete host ID and PIN, once per pair. */
export function warmPasswordProof(code: string, pin: string, compute: typeof computePasswordProof = computePasswordProof): void {
  const hostId = signalingHostId(code);
  if (!HOST_ID.test(hostId) || !PIN.test(pin)) return;
  const key = `${hostId}:${pin}`;
  if (asked.includes(key)) return;
  asked.push(key);
  if (asked.length > REMEMBERED) asked.shift();
  void compute(hostId, pin).catch(() => undefined);
}

/** For tests: forgets which pairs were asked for. */
export function forgetWarmedProofs(): void {
  asked.length = 0;
}
