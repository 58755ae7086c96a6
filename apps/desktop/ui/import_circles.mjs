// Finds circles among the page's own modules: src/**/*.ts and the relative imports and
// re-exports between them, type-only ones too (a module that needs another's types and is
// needed by it has its shared part in the wrong place). build.mjs runs it and stops on one;
// `node import_circles.mjs [src folder]` runs it alone (exit code 1 on a circle).
import { readdir, readFile } from "node:fs/promises";
import { existsSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

// `import ... from "./x"`, `export ... from "./x"`, `import "./x"`, over several lines too.
const kImport = /(?:^|[;\n])\s*(?:import|export)\s+(?:[^;"']*?\s+from\s+)?["'](\.{1,2}\/[^"']+)["']/g;

async function modulesIn(dir) {
  const out = [];
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...(await modulesIn(path)));
    else if (entry.name.endsWith(".ts") && !entry.name.endsWith(".d.ts")) out.push(path);
  }
  return out;
}

// The module file an import names, or null for anything else (a style sheet).
function target(from, spec) {
  const base = resolve(dirname(from), spec);
  for (const candidate of [base, `${base}.ts`, join(base, "index.ts")])
    if (candidate.endsWith(".ts") && existsSync(candidate)) return candidate;
  return null;
}

// Every circle, each once, as the modules along it (the first again at the end), relative to `src`.
export async function importCircles(src) {
  const graph = new Map();
  for (const file of await modulesIn(src)) {
    const text = (await readFile(file, "utf8")).replace(/\/\*[\s\S]*?\*\/|\/\/[^\n]*/g, "");
    graph.set(file, [...new Set([...text.matchAll(kImport)].map((m) => target(file, m[1])).filter(Boolean))]);
  }
  const circles = [];
  const seen = new Set();
  const state = new Map();  // "open" while on the path, "done" once every way on was followed
  const path = [];
  const visit = (file) => {
    state.set(file, "open");
    path.push(file);
    for (const next of graph.get(file) ?? []) {
      if (state.get(next) === "open") {
        const circle = path.slice(path.indexOf(next)).concat(next).map((f) => relative(src, f));
        const key = [...circle.slice(0, -1)].sort().join(" ");
        if (!seen.has(key)) { seen.add(key); circles.push(circle); }
      } else if (!state.has(next)) visit(next);
    }
    path.pop();
    state.set(file, "done");
  };
  for (const file of [...graph.keys()].sort()) if (!state.has(file)) visit(file);
  return circles;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const src = resolve(process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), "src"));
  const circles = await importCircles(src);
  for (const c of circles) console.error(`import circle: ${c.join(" -> ")}`);
  process.exit(circles.length ? 1 : 0);
}
