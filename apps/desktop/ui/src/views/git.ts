// Source control of the open project: the repository's changes with their diffs, staging,
// discarding, the commit box (asking for the author when git has none), branches, the remote,
// the local changes to send, and cloning a repository with a token.
import { parsePatch } from "diff";

import { errorText, invoke } from "../bridge";
import { confirmAction } from "../dialog";
import { $, button, el } from "../dom";
import { authorForCommit, showIdentity } from "../git/identity";
import { mountLocalChanges } from "../git/local_changes";
import { workspaceOpened } from "../project";
import { status, store } from "../store";
import type { View } from "../view";
import "./git.css";

interface GitEntry { path: string; index: string; worktree: string }
interface GitStatus { branch: string | null; upstream: string | null; ahead: number; behind: number; entries: GitEntry[] }
interface GitFileDiff { path: string; diff: string; plus: number; minus: number }
interface GitBranches { current: string | null; branches: { name: string; remote: boolean }[] }
interface GitRepoInfo { path: string; name: string }

const repo = () => $<HTMLSelectElement>("git-repo").value;
const call = <T>(command: string, args: object = {}) => invoke<T>(command, { repo: repo(), ...args });

const notARepository = "This folder is not a git repository: ";

// A failure in words: git's own "not a git repository" line becomes a sentence that says what
// to do, and a missing git is said without the folder's part.
function gitError(e: unknown): string {
  const text = errorText(e);
  const rest = text.startsWith(notARepository) ? text.slice(notARepository.length) : text;
  if (rest.startsWith("fatal: not a git repository") || text === "This folder is not a git repository.") {
    return "This folder is not a git repository, so Source control has nothing to show. " +
      "Open a folder that git keeps, or run \"git init\" in this one to start a repository here.";
  }
  return rest.startsWith("Git is not installed") ? rest : text;
}

// Staged and changed in the working copy too: the commit holds only the staged part.
const partlyStaged = (e: GitEntry) => e.index !== " " && e.index !== "?" && e.worktree !== " ";

// A file's unified diff as lines coloured by kind, hunk by hunk, under `title` (the path).
function diffBlock(d: GitFileDiff, title = d.path): HTMLElement {
  const box = el("div", { className: "git-file-diff" },
                 el("div", { className: "git-diff-title", text: `${title}  +${d.plus} −${d.minus}` }));
  const hunks = d.diff ? parsePatch(d.diff).flatMap((p) => p.hunks) : [];
  if (hunks.length === 0) { box.append(el("div", { className: "diff-note", text: "No change to show." })); return box; }
  const lines = el("div", { className: "diff" });
  for (const h of hunks) {
    lines.append(el("div", { className: "diff-hunk", text: `@@ -${h.oldStart},${h.oldLines} +${h.newStart},${h.newLines} @@` }));
    for (const line of h.lines) {
      const kind = line.startsWith("+") ? "diff-add" : line.startsWith("-") ? "diff-del" : "diff-ctx";
      lines.append(el("div", { className: kind, text: line }));
    }
  }
  box.append(lines);
  return box;
}

// The listed changes, and whether every diff is shown below the list ("Show all diffs").
let listed: GitEntry[] = [];
let allShown = false;
// Each refresh is numbered: what an older one read does not overwrite a newer one's.
let turn = 0;
// Why the last refresh found no repository to work on (no folder, not a repository), said for
// any action instead of git's own line.
let unusable: string | null = null;

// A file's diff opens right under its row (one at a time) and stays open across a refresh
// while the file is still listed; the same Diff closes it.
let diffPath: string | null = null;

const rowOf = (path: string) =>
  [...$("git-entries").querySelectorAll<HTMLElement>("li[data-path]")].find((li) => li.dataset.path === path);

function closeDiff(): void {
  for (const open of $("git-entries").querySelectorAll(".git-row-diff")) open.remove();
}

// What the next commit holds of each partly staged file, by path (only those are asked for).
async function stagedOf(entries: GitEntry[]): Promise<Map<string, GitFileDiff>> {
  const wanted = new Set(entries.filter(partlyStaged).map((e) => e.path));
  if (wanted.size === 0) return new Map();
  const staged = await call<GitFileDiff[]>("git_staged_diff");
  return new Map(staged.filter((d) => wanted.has(d.path)).map((d) => [d.path, d]));
}

// A partly staged file's diff: what the commit will hold, then every change to it.
function diffBlocks(d: GitFileDiff, staged: GitFileDiff | undefined): HTMLElement[] {
  if (!staged) return [diffBlock(d)];
  return [diffBlock(staged, `${d.path}: staged, what Commit will hold`),
          diffBlock(d, `${d.path}: every change since the last commit, the unstaged ones too`)];
}

async function openDiff(path: string): Promise<void> {
  diffPath = path;
  try {
    const entry = listed.find((e) => e.path === path);
    const d = await call<GitFileDiff>("git_file_diff", { path });
    const staged = entry ? (await stagedOf([entry])).get(path) : undefined;
    const row = rowOf(path);
    if (diffPath !== path || !row) return;  // closed, or another asked, meanwhile
    closeDiff();
    const holder = el("li", { className: "git-row-diff" }, ...diffBlocks(d, staged));
    row.after(holder);
    holder.scrollIntoView({ block: "nearest" });
  } catch (x) { status(gitError(x)); }
}

function toggleDiff(path: string): void {
  if (diffPath === path && rowOf(path)?.nextElementSibling?.classList.contains("git-row-diff")) {
    diffPath = null;
    closeDiff();
    return;
  }
  void openDiff(path);
}

// Runs a change, says how it went (`what` answers the news), then shows the new state. Where
// the folder has no repository, that is said instead (read again first: one may be made meanwhile).
async function act(what: () => Promise<string>): Promise<void> {
  if (unusable !== null) await refresh();
  if (unusable !== null) { status(unusable); return; }
  // A reading under way (its diffs may hold git's index for a moment) ends first.
  await reading;
  try {
    status(await what());
  } catch (e) {
    status(gitError(e));
  }
  await refresh();
}

// Discard asks first, in words that say what is lost: a file git does not have in the last
// commit is deleted.
async function discard(e: GitEntry): Promise<void> {
  const deletes = e.index === "?" || e.index === "A";
  const ok = deletes
    ? await confirmAction(`Delete ${e.path}?`,
        `${e.path} is not in the last commit, so discarding its changes deletes the file. It cannot be brought back.`,
        "Delete file")
    : await confirmAction(`Discard the changes to ${e.path}?`,
        `Every change to ${e.path} since the last commit, staged or not, is thrown away. This cannot be undone.`,
        "Discard changes");
  if (!ok) return;
  await act(() => call("git_discard", { paths: [e.path] }).then(() => deletes ? `Deleted ${e.path}.` : `Discarded ${e.path}.`));
}

function entryRow(e: GitEntry): HTMLElement {
  const staged = e.index !== " " && e.index !== "?";
  const row = el("li", {}, el("code", { className: "git-letters", text: `${e.index}${e.worktree}` }),
                 el("span", { className: "git-path", text: e.path }));
  row.dataset.path = e.path;
  row.append(
    button("Diff", () => toggleDiff(e.path)),
    staged ? button("Unstage", () => void act(() => call("git_unstage", { paths: [e.path] }).then(() => `Unstaged ${e.path}.`)))
           : button("Stage", () => void act(() => call("git_stage", { paths: [e.path] }).then(() => `Staged ${e.path}.`))),
    button("Discard", () => void discard(e)),
  );
  return row;
}

// Every diff under the list, or "No changes."; follows each new reading of the list.
async function showAll(entries: GitEntry[], mine: number): Promise<void> {
  const all = await call<GitFileDiff[]>("git_diffs");
  const staged = await stagedOf(entries);
  if (mine !== turn) return;
  $("git-diff").replaceChildren(...(all.length ? all.flatMap((d) => diffBlocks(d, staged.get(d.path)))
                                                : [el("div", { className: "diff-note", text: "No changes." })]));
}

// The newest reading of the repository, done or not.
let reading: Promise<void> = Promise.resolve();

function refresh(): Promise<void> {
  const done = readState();
  reading = done.catch(() => undefined);
  return done;
}

async function readState(): Promise<void> {
  const mine = ++turn;
  if (!store.state.folder) {
    unusable = "Choose a project folder first.";
    $("git-branch").textContent = unusable;
    $("git-identity").textContent = "";
    $("git-branches").replaceChildren();
    $("git-entries").replaceChildren();
    $("git-diff").replaceChildren();
    return;
  }
  try {
    const s = await call<GitStatus>("git_status");
    if (mine !== turn) return;
    unusable = null;
    listed = s.entries;
    const counts = s.upstream ? ` → ${s.upstream} (${s.ahead} ahead, ${s.behind} behind)` : "";
    $("git-branch").textContent = `On ${s.branch ?? "no branch"}${counts}`;
    void showIdentity(repo());
    $("git-entries").replaceChildren(...s.entries.map(entryRow));
    if (s.entries.length === 0) $("git-entries").append(el("li", { className: "muted", text: "No changes." }));
    if (diffPath && s.entries.some((e) => e.path === diffPath)) void openDiff(diffPath);
    else diffPath = null;
    if (allShown) await showAll(s.entries, mine);
    else $("git-diff").replaceChildren();
    const b = await call<GitBranches>("git_branches");
    if (mine !== turn) return;
    $("git-branches").replaceChildren(...b.branches.map((x) => {
      const o = el("option", { text: x.name });
      o.value = x.name;
      o.selected = x.name === b.current;
      return o;
    }));
  } catch (e) {
    if (mine !== turn) return;
    listed = [];
    unusable = gitError(e);
    $("git-branch").textContent = unusable;
    $("git-identity").textContent = "";
    // The branches of the repository shown before are not this folder's.
    $("git-branches").replaceChildren();
    $("git-entries").replaceChildren();
    $("git-diff").replaceChildren();
  }
}

async function loadRepos(): Promise<void> {
  const select = $<HTMLSelectElement>("git-repo");
  const keep = select.value;
  select.replaceChildren(el("option", { text: "Project folder" }));
  (select.firstChild as HTMLOptionElement).value = "";
  if (store.state.folder) {
    try {
      for (const r of await invoke<GitRepoInfo[]>("git_repos")) {
        if (r.path === "") continue;
        const o = el("option", { text: r.path });
        o.value = r.path;
        select.append(o);
      }
    } catch { /* no workspace yet: the project folder alone */ }
  }
  select.value = [...select.options].some((o) => o.value === keep) ? keep : "";
}

export const view: View = {
  id: "git",
  title: "Source control",
  order: 30,
  mount(root) {
    root.innerHTML = `
      <div class="row"><label>Repository <select id="git-repo"></select></label>
        <button id="git-refresh" type="button">Refresh</button></div>
      <div id="git-branch" class="muted"></div>
      <h3>Changes</h3>
      <div class="row"><button id="git-stage-all" type="button">Stage all</button>
        <button id="git-unstage-all" type="button">Unstage all</button>
        <button id="git-show-all" type="button">Show all diffs</button></div>
      <ul id="git-entries"></ul>
      <div id="git-diff"></div>
      <div class="row"><textarea id="git-message" rows="3" placeholder="Commit message"></textarea></div>
      <div class="row"><input id="git-name" placeholder="Your name (if git has none)">
        <input id="git-email" placeholder="Your email (if git has none)">
        <button id="git-commit" type="button" class="primary">Commit</button></div>
      <div id="git-identity" class="muted"></div>
      <h3>Branches</h3>
      <div class="row"><select id="git-branches"></select><button id="git-checkout" type="button">Check out</button>
        <input id="git-new-branch" placeholder="new-branch"><button id="git-create" type="button">Create</button></div>
      <div class="row"><button id="git-fetch" type="button">Fetch</button><button id="git-pull" type="button">Pull</button>
        <button id="git-push" type="button">Push</button></div>
      <div id="git-local"></div>
      <h3>Clone a repository</h3>
      <div class="row"><input id="git-clone-url" placeholder="https://github.com/owner/name.git" spellcheck="false">
        <input id="git-clone-token" type="password" placeholder="Access token" autocomplete="off"></div>
      <div class="row"><input id="git-clone-branch" placeholder="Branch (optional)">
        <button id="git-clone" type="button">Clone</button></div>`;
    $("git-refresh").addEventListener("click", () => void loadRepos().then(refresh));
    $("git-repo").addEventListener("change", () => void refresh());
    $("git-stage-all").addEventListener("click", () => void act(() => call("git_stage", { paths: [] }).then(() => "Staged every change.")));
    $("git-unstage-all").addEventListener("click", () => void act(() => call("git_unstage", { paths: [] }).then(() => "Unstaged everything.")));
    $("git-show-all").addEventListener("click", async () => {
      allShown = true;
      try {
        await showAll(listed, turn);
      } catch (e) { status(gitError(e)); }
    });
    $("git-commit").addEventListener("click", () => void act(async () => {
      const author = await authorForCommit(repo());
      if (typeof author === "string") return author;
      const id = await call<string>("git_commit", { message: $<HTMLTextAreaElement>("git-message").value, author });
      $<HTMLTextAreaElement>("git-message").value = "";
      return `Committed ${id}.`;
    }));
    const checkout = (branch: string, create: boolean) => {
      if (!branch && unusable === null) {
        status(create ? "Type the new branch's name first." : "Choose a branch to check out first.");
        return;
      }
      void act(() => call("git_checkout", { branch, create }).then(() => `On ${branch}.`));
    };
    $("git-checkout").addEventListener("click", () => checkout($<HTMLSelectElement>("git-branches").value, false));
    $("git-create").addEventListener("click", () => checkout($<HTMLInputElement>("git-new-branch").value.trim(), true));
    for (const [id, command, done] of [["git-fetch", "git_fetch", "Fetched."], ["git-pull", "git_pull", "Pulled."],
                                       ["git-push", "git_push", "Pushed."]] as const) {
      $(id).addEventListener("click", () => void act(() => call(command).then(() => done)));
    }
    $("git-clone").addEventListener("click", async () => {
      const url = $<HTMLInputElement>("git-clone-url").value.trim();
      const name = url.replace(/\.git$/, "").split("/").slice(-2).join("/");
      const branch = $<HTMLInputElement>("git-clone-branch").value.trim() || null;
      status("Cloning…");
      try {
        const path = await invoke<string>("github_clone",
          { cloneUrl: url, token: $<HTMLInputElement>("git-clone-token").value, repo: name, branch });
        $<HTMLInputElement>("git-clone-token").value = "";
        status(`Cloned into ${path}.`);
      } catch (e) { status(errorText(e)); }
    });
    mountLocalChanges($("git-local"));
    // The git commands work in the open workspace: asked once the program has it open.
    store.on("folder", () => void workspaceOpened().then(loadRepos).then(refresh));
    return { refresh };
  },
  shown() { void workspaceOpened().then(loadRepos).then(refresh); },
};
