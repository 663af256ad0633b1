// The build's script integrity: every script a document may run is named in the document with
// its SHA-256 digest, so the desktop program's content policy (a list of exactly these digests,
// no 'self') lets them in and nothing else.
//
// The engine matches a digest in the policy against a script's `integrity` attribute only when
// it fetches the script. A module imported by another (statically or by import()) is fetched
// without one, so each document preloads every module its entry can reach with
// <link rel="modulepreload" integrity>; an import then finds the module already loaded and
// fetches nothing. The preloads come before the entry script, so they are under way before any
// import of the entry can ask for them.
import { createHash } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Plugin } from "vite";
import type { OutputBundle, OutputChunk } from "rollup";

/** The integrity value (and policy source without its quotes) of a file's bytes. */
export function sha256Source(code: string | Uint8Array): string {
  return `sha256-${createHash("sha256").update(code).digest("base64")}`;
}

/** The chunks `entry` can reach, the entry first, each once. */
export function reachableChunks(bundle: OutputBundle, entry: string): OutputChunk[] {
  const out: OutputChunk[] = [];
  const seen = new Set<string>();
  const visit = (fileName: string) => {
    if (seen.has(fileName)) return;
    seen.add(fileName);
    const chunk = bundle[fileName];
    if (!chunk || chunk.type !== "chunk") throw new Error(`script-integrity: ${fileName} is not a script of this build`);
    out.push(chunk);
    for (const next of [...chunk.imports, ...chunk.dynamicImports]) visit(next);
  };
  visit(entry);
  return out;
}

const ENTRY = /<script type="module" crossorigin src="\.\/([^"]+\.js)"><\/script>\n?/g;
const PRELOAD = /[ \t]*<link rel="modulepreload"[^>]*>\n?/g;

/**
 * A built document with its entry script and every module it reaches named with their digests;
 * `bytes` reads a script's file as written.
 */
export function withIntegrity(html: string, bundle: OutputBundle, bytes: (fileName: string) => Uint8Array): string {
  let entries = 0;
  const out = html.replace(PRELOAD, "").replace(ENTRY, (_tag, entry: string) => {
    entries += 1;
    const [main, ...rest] = reachableChunks(bundle, entry);
    const digest = (c: OutputChunk) => sha256Source(bytes(c.fileName));
    const preload = rest.map((c) => `<link rel="modulepreload" crossorigin href="./${c.fileName}" integrity="${digest(c)}">\n    `).join("");
    return `${preload}<script type="module" crossorigin src="./${main.fileName}" integrity="${digest(main)}"></script>\n`;
  });
  if (entries !== 1) throw new Error(`script-integrity: expected one entry script in a document, found ${entries}`);
  return out;
}

export function scriptIntegrity(): Plugin {
  return {
    name: "vorlan:script-integrity",
    apply: "build",
    enforce: "post",
    // After the files are written: later steps of the build still change a chunk's code after
    // it is generated, so the digests are taken of the bytes on disk.
    writeBundle(options, bundle) {
      const dir = options.dir ?? ".";
      const bytes = (fileName: string) => readFileSync(join(dir, fileName));
      for (const file of Object.values(bundle)) {
        if (file.type === "asset" && file.fileName.endsWith(".html")) {
          const path = join(dir, file.fileName);
          writeFileSync(path, withIntegrity(readFileSync(path, "utf8"), bundle, bytes));
        }
      }
    },
  };
}
