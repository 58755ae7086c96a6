// Search of the open project's text files: a literal or a pattern, with include and exclude
// globs; matching lines grouped by file, the match marked in its preview.
import { errorText, invoke } from "../bridge";
import { $, counted, el } from "../dom";
import { workspaceOpened } from "../project";
import { store } from "../store";
import type { View } from "../view";
import "./search.css";

interface SearchMatch { line: number; column: number; length: number; preview: string; previewStart: number; previewLength: number }
interface SearchResult { files: { path: string; matches: SearchMatch[] }[]; totalMatches: number; limitHit: boolean;
  largeFilesSkipped?: number }

// A file's row and each of its lines open it in Files (at that line).
function opener(row: HTMLElement, path: string, line?: number): HTMLElement {
  row.title = line === undefined ? `Open ${path} in Files` : `Open ${path} in Files at line ${line}`;
  row.addEventListener("click", () => store.emit("files:open", { path, line }));
  return row;
}

// Preview positions count characters (code points), not UTF-16 units.
function marked(path: string, m: SearchMatch): HTMLElement {
  const chars = [...m.preview];
  const at = m.previewStart, end = m.previewStart + m.previewLength;
  return opener(el("div", { className: "search-line" }, el("span", { className: "search-no", text: `${m.line}:${m.column}` }),
            chars.slice(0, at).join(""), el("mark", { text: chars.slice(at, end).join("") }), chars.slice(end).join("")),
            path, m.line);
}

async function run(): Promise<void> {
  const box = (id: string) => $<HTMLInputElement>(id);
  const options = {
    query: box("search-query").value, caseSensitive: box("search-case").checked, wholeWord: box("search-word").checked,
    regex: box("search-regex").checked, include: box("search-include").value, exclude: box("search-exclude").value,
  };
  $("search-summary").textContent = "Searching…";
  try {
    await workspaceOpened();
    const r = await invoke<SearchResult>("workspace_search", { options });
    $("search-results").replaceChildren(...r.files.map((f) =>
      el("div", { className: "search-file" }, opener(el("div", { className: "search-path", text: f.path }), f.path),
         ...f.matches.map((m) => marked(f.path, m)))));
    const large = r.largeFilesSkipped ?? 0;
    $("search-summary").textContent = `${counted(r.totalMatches, "match", "matches")} in ${counted(r.files.length, "file", "files")}` +
      (r.limitHit ? " (stopped at the limit; narrow the search)" : "") +
      (large ? `. ${counted(large, "file was", "files were")} not searched: larger than 2 MiB.` : "");
  } catch (e) {
    // The results shown were another search's: they go with the one that failed.
    $("search-results").replaceChildren();
    $("search-summary").textContent = errorText(e);
  }
}

export const view: View = {
  id: "search",
  title: "Search",
  order: 40,
  mount(root) {
    root.innerHTML = `
      <div class="row"><input id="search-query" placeholder="Find in the project" spellcheck="false">
        <button id="search-run" type="button" class="primary">Search</button></div>
      <div class="row"><label><input id="search-case" type="checkbox"> Match case</label>
        <label><input id="search-word" type="checkbox"> Whole word</label>
        <label><input id="search-regex" type="checkbox"> Regular expression</label></div>
      <div class="row"><input id="search-include" placeholder="Files to include (*.ts, src/)">
        <input id="search-exclude" placeholder="Files to exclude (dist)"></div>
      <div id="search-summary" class="muted"></div>
      <div id="search-results"></div>`;
    $("search-run").addEventListener("click", () => void run());
    for (const id of ["search-query", "search-include", "search-exclude"])
      $(id).addEventListener("keydown", (e) => { if ((e as KeyboardEvent).key === "Enter") void run(); });
    return { run };
  },
};
