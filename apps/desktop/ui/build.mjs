// Bundles the page into one folder: app.js and app.css from src/ (src/main.ts and what it
// imports, npm parts from third_party/node_modules), and the files of static/ as they are.
// Usage: node build.mjs <output folder>. Type checking is tsc's job (the build runs it first);
// a circle among the page's own imports stops the build here (import_circles.mjs).
import { copyFile, mkdir, readdir, rm } from "node:fs/promises";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";
import { importCircles } from "./import_circles.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const modules = resolve(here, "../../../third_party/node_modules");
const esbuild = createRequire(join(modules, "noop.js"))("esbuild");
const out = process.argv[2];
if (!out) {
  console.error("usage: node build.mjs <output folder>");
  process.exit(2);
}

// "mivo:views" is every module of src/views/, in file-name order: a view is added by adding
// its file, and no shared list needs an edit.
const viewsPlugin = {
  name: "mivo-views",
  setup(build) {
    build.onResolve({ filter: /^mivo:views$/ }, () => ({ path: "views", namespace: "mivo" }));
    build.onLoad({ filter: /.*/, namespace: "mivo" }, async () => {
      const dir = join(here, "src/views");
      const files = (await readdir(dir)).filter((f) => f.endsWith(".ts") && !f.endsWith(".d.ts")).sort();
      const lines = files.map((f, i) => `import { view as v${i} } from ${JSON.stringify(join(dir, f))};`);
      lines.push(`export const views = [${files.map((_, i) => `v${i}`).join(", ")}];`);
      return { contents: lines.join("\n"), loader: "js", resolveDir: dir, watchFiles: files.map((f) => join(dir, f)) };
    });
  },
};

const circles = await importCircles(join(here, "src"));
if (circles.length) {
  for (const c of circles) console.error(`import circle: ${c.join(" -> ")}`);
  console.error("The page's modules must not import each other in a circle: move what both need into a module of its own.");
  process.exit(1);
}

// Made anew each time, so a file taken out of static/ leaves no copy behind.
await rm(out, { recursive: true, force: true });
await mkdir(out, { recursive: true });
await esbuild.build({
  entryPoints: { app: join(here, "src/main.ts") },
  outdir: out,
  bundle: true,
  format: "iife",
  target: "es2022",
  minify: true,
  charset: "utf8",
  // npm parts resolve as packages from third_party (their "exports"); tsconfig.json's "paths"
  // are there for tsc alone, and would make esbuild read a package folder as a plain folder.
  nodePaths: [modules],
  tsconfigRaw: { compilerOptions: { verbatimModuleSyntax: true } },
  plugins: [viewsPlugin],
  logLevel: "warning",
});
for (const f of await readdir(join(here, "static"))) await copyFile(join(here, "static", f), join(out, f));
