// A process and its descendants, read from /proc: the desktop program runs its web engine in
// child processes, so its costs are those of the whole tree.
import { readFile, readdir } from "node:fs/promises";
import { execFileSync } from "node:child_process";

/** Clock ticks a second of /proc/<pid>/stat's times. */
export const CLOCK_TICKS = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim()) || 100;

/** The fields of /proc/<pid>/stat after the command name (field 3 first), or null once it is gone. */
async function statFields(pid) {
  try {
    const stat = await readFile(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  } catch {
    return null;
  }
}

/** Every descendant of `pid`, itself included. */
export async function processTree(pid) {
  const children = new Map();
  for (const name of await readdir("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const fields = await statFields(name);
    if (!fields) continue;
    const ppid = Number(fields[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(name));
  }
  const out = [];
  const walk = (p) => {
    out.push(p);
    for (const c of children.get(p) ?? []) walk(c);
  };
  walk(pid);
  return out;
}

/** What a process of the tree is: the program itself, or its web engine's process type. */
async function kind(pid) {
  try {
    const args = (await readFile(`/proc/${pid}/cmdline`, "utf8")).split("\0");
    const type = args.find((a) => a.startsWith("--type="));
    if (!type) return args[0].split("/").pop();
    // The engine's renderers are forked from its zygote and keep the zygote's command line.
    return type === "--type=zygote" ? "web engine renderers (zygote)" : type.slice("--type=".length);
  } catch {
    return "gone";
  }
}

/** CPU seconds (user + system) used so far by each process of the tree of `pid`, by kind. */
export async function cpuSeconds(pid) {
  const byKind = new Map();
  for (const p of await processTree(pid)) {
    const fields = await statFields(p);
    if (!fields) continue;
    const ticks = Number(fields[11]) + Number(fields[12]); // utime, stime
    const k = await kind(p);
    byKind.set(k, (byKind.get(k) ?? 0) + ticks / CLOCK_TICKS);
  }
  return byKind;
}
