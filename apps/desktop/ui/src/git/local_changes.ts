// What the project's repository would send as its local changes: every file that differs from
// the last commit (or from where the current branch left a branch of origin), with its text,
// the deleted files, and the files that cannot be sent with why.
import { errorText, invoke } from "../bridge";
import { $, el } from "../dom";

interface LocalChanges {
  additions: { path: string; contents: string }[];
  deletions: string[];
  skipped: { path: string; reason: string }[];
  comparedTo: string;
}

const bytes = (text: string) => new TextEncoder().encode(text).length;

async function list(): Promise<void> {
  const out = $("git-local-out");
  out.replaceChildren(el("li", { className: "muted", text: "Reading the changes…" }));
  try {
    const c = await invoke<LocalChanges>("github_local_changes", {
      base: $<HTMLInputElement>("git-local-base").value.trim() || null,
      committedOnly: $<HTMLInputElement>("git-local-committed").checked,
    });
    const rows = [
      ...c.additions.map((a) => el("li", { text: `${a.path} (${bytes(a.contents)} bytes)` })),
      ...c.deletions.map((d) => el("li", { text: `${d} (deleted)` })),
      ...c.skipped.map((s) => el("li", { className: "warn", text: `${s.path}: ${s.reason}` })),
    ];
    const total = c.additions.length + c.deletions.length;
    out.replaceChildren(el("li", { className: "muted",
      text: `Compared with ${c.comparedTo}: ${total === 1 ? "1 file" : `${total} files`} to send` +
            (c.skipped.length ? `, ${c.skipped.length} that cannot be sent.` : ".") }), ...rows);
  } catch (e) {
    out.replaceChildren(el("li", { className: "warn", text: errorText(e) }));
  }
}

export function mountLocalChanges(root: HTMLElement): void {
  root.innerHTML = `
    <h3>Local changes to send (the project folder's repository)</h3>
    <div class="row"><input id="git-local-base" placeholder="Base branch on origin (optional)" spellcheck="false">
      <label><input id="git-local-committed" type="checkbox"> Committed only</label>
      <button id="git-local-list" type="button">List</button></div>
    <ul id="git-local-out" class="plain"></ul>`;
  $("git-local-list").addEventListener("click", () => void list());
}
