// Command-line options of the benchmark scripts: `--name value` pairs over a table of defaults.
// A number default reads a number, an array default a comma-separated list, and "screen" reads
// WxH into `width` and `height`; `null` defaults read numbers. Throws the usage text on anything
// it does not know or a value `valid` refuses.
import { parseArgs } from "node:util";

const kebab = (name) => name.replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`);

export function readOptions(argv, defaults, { usage, valid = () => true, screen = false } = {}) {
  const names = Object.keys(defaults).filter((k) => !(screen && (k === "width" || k === "height")));
  const options = Object.fromEntries(names.map((k) => [kebab(k), { type: "string" }]));
  if (screen) options.screen = { type: "string" };
  let values;
  try {
    ({ values } = parseArgs({ args: argv, options, strict: true, allowPositionals: false }));
  } catch (e) {
    throw new Error(`${e.message}\n${usage}`);
  }
  const opts = { ...defaults };
  for (const k of names) {
    const text = values[kebab(k)];
    if (text === undefined) continue;
    const d = defaults[k];
    opts[k] = Array.isArray(d) ? text.split(",").filter(Boolean) : typeof d === "string" ? text : Number(text);
  }
  if (values.screen !== undefined) {
    const m = /^(\d+)x(\d+)$/.exec(values.screen);
    if (!m) throw new Error(`--screen wants WxH, e.g. 1280x720\n${usage}`);
    [opts.width, opts.height] = [Number(m[1]), Number(m[2])];
  }
  if (!valid(opts)) throw new Error(usage);
  return opts;
}

/** The median of the numbers in `values` (nulls left out; the mean of the middle two for an
 * even count), or null when there are none. */
export function median(values) {
  const s = values.filter((x) => x !== null && x !== undefined).sort((a, b) => a - b);
  if (!s.length) return null;
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}
