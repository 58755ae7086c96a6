// Search of the open project's text files: a literal or a pattern, with include and exclude
// globs; matching lines grouped by file, the match marked in its preview.
import { errorText, invoke } from "../bridge";
import { $, el } from "../dom";
import { workspaceOpened } from "../project";
import type { View } from "../view";
import "./search.css";

interface SearchMatch { line: number; column: number; length: number; preview: string; previewStart: number; previewLength: number }
interface SearchResult { files: { path: string; matches: SearchMatch[] }[]; totalMatches: number; limitHit: boolean }

// Preview positions count characters (code points), not UTF-16 units.
function marked(m: SearchMatch): HTMLElement {
  const chars = [...m.preview];
  const at = m.previewStart, end = m.previewStart + m.previewLength;
  return el("div", { className: "search-line" }, el("span", { className: "search-no", text: `${m.line}:${m.column}` }),
            chars.slice(0, at).join(""), el("mark", { text: chars.slice(at, end).join("") }), chars.slice(end).join(""));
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
      el("div", { className: "search-file" }, el("div", { className: "search-path", text: f.path }), ...f.matches.map(marked))));
    const count = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;
    $("search-summary").textContent = `${count(r.totalMatches, "match", "matches")} in ${count(r.files.length, "file", "files")}` +
      (r.limitHit ? " (stopped at the limit; narrow the search)" : "");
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
    $("search-query").addEventListener("keydown", (e) => { if ((e as KeyboardEvent).key === "Enter") void run(); });
    return { run };
  },
};
