// What the project's repository would send as its local changes: every file that differs from
// the last commit (or from where the current branch left a branch of origin), with its text,
// the deleted files, and the files that cannot be sent with why.
import { errorText, invoke } from "../bridge";
import { $, el } from "../dom";
import { store } from "../store";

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
    const base = $<HTMLInputElement>("git-local-base").value.trim();
    const c = await invoke<LocalChanges>("github_local_changes", {
      base: base || null,
      committedOnly: $<HTMLInputElement>("git-local-committed").checked,
    });
    // The program falls back to the last commit when origin's branch gives no merge base.
    const fellBack = base && c.comparedTo !== `origin/${base}`
      ? [el("li", { className: "warn", text: `origin has no branch ${base} in this copy (or none that shares history ` +
          `with it; Fetch brings origin's branches), so the changes are compared with ${c.comparedTo}, the last commit.` })]
      : [];
    const rows = [
      ...c.additions.map((a) => el("li", { text: `${a.path} (${bytes(a.contents)} bytes)` })),
      ...c.deletions.map((d) => el("li", { text: `${d} (deleted)` })),
      ...c.skipped.map((s) => el("li", { className: "warn", text: `${s.path}: ${s.reason}` })),
    ];
    const total = c.additions.length + c.deletions.length;
    out.replaceChildren(el("li", { className: "muted",
      text: `Compared with ${c.comparedTo}: ${total === 1 ? "1 file" : `${total} files`} to send` +
            (c.skipped.length ? `, ${c.skipped.length} that cannot be sent.` : ".") }), ...fellBack, ...rows);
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
  // The list belongs to the folder it was read in.
  store.on("folder", () => $("git-local-out").replaceChildren());
}
