// The open project's files by hand: the tree, a text editor, image and media previews, new
// files, copy, rename and delete; a document saved elsewhere, attachments picked, a plan saved;
// files and pasted images added to the project.
import { errorText, invoke, mediaUrl } from "../bridge";
import { active } from "../chat/conversations";
import { confirmAction } from "../dialog";
import { $, el } from "../dom";
import { mountFilesImport } from "../files_import";
import { beforeFolderChange, workspaceOpened } from "../project";
import { diskText, type FileText, missing } from "../project_files";
import { status, store } from "../store";
import { addEditor, EDITED, mayDrop as mayDropEdits, mayOverwrite } from "../unsaved";
import type { View } from "../view";

declare module "../store" {
  interface AppEvents { "files:open": { path: string; line?: number } }  // another view opens a file here
}

interface Entry { path: string; name: string; isDir: boolean; depth: number }
interface Picked { name: string; dataBase64: string | null }

// The file the editor holds. An editable file's text is in the editor and Save writes it; any
// other file (a preview, not text, cut short, unreadable) leaves the editor empty or read-only,
// `why` says so, and Save writes nothing.
interface Held {
  path: string;
  editable: boolean;
  why: string;
  // Its text as last read or saved, null while there is no such file: a change on disk since
  // then is found by reading the file again before Save.
  disk: string | null;
}

const IMAGE = /\.(png|jpe?g|gif|bmp|webp|avif|ico|svg)$/i;
const MEDIA = /\.(opus|flac|mp3|wav|m4a|aac|ogg|oga|webm|mp4|m4v|mov|ogv)$/i;
const VIDEO = /\.(webm|mp4|m4v|mov|ogv)$/i;
const NOTHING_OPEN = "Open a file from the tree, or type its path above and press Enter (a new path makes a new file).";

const box = (id: string) => $<HTMLInputElement>(id);
const editor = () => $<HTMLTextAreaElement>("files-text");

let held: Held | null = null;
// Counts openings: a slow read that a later opening overtook is dropped.
let openings = 0;

// A refusal of the program, as a sentence a person can act on.
function said(e: unknown, path?: string): string {
  const message = errorText(e);
  if (message === "Path escaped workspace root")
    return `${path ?? "That path"} is outside the project folder: Files works only on what is inside it.`;
  return message;
}

function dirty(): boolean {
  return held !== null && held.editable && editor().value !== (held.disk ?? "");
}

function mark(): void {
  $("files-state").textContent = dirty() ? EDITED : "";
}

function show(): void {
  box("files-path").value = held?.path ?? "";
  editor().readOnly = !held?.editable;
  $<HTMLButtonElement>("files-save").disabled = !held?.editable;
  $("files-note").textContent = held ? held.why : NOTHING_OPEN;
  mark();
}

// The editor now holds `file` (with `text`), or nothing.
function hold(file: Held | null, text = ""): void {
  held = file;
  editor().value = text;
  $("files-preview").replaceChildren();
  show();
}

async function save(): Promise<boolean> {
  const file = held;
  if (!file) { status("Open a file first."); return false; }
  if (!file.editable) { status(file.why); return false; }
  const content = editor().value;
  const now = await diskText(file.path);
  if (now !== file.disk && !(await mayOverwrite(file.path, now === null))) return false;
  try {
    await invoke("workspace_write_file", { path: file.path, content });
  } catch (e) {
    status(said(e, file.path));
    return false;
  }
  file.disk = content;
  if (held === file) { file.why = ""; show(); }
  status(`Saved ${file.path}.`);
  if (now === null) void refresh();
  return true;
}

const editing = { dirty, name: () => held?.path ?? "", save };

// Whether the editor's edits may go for `doing` ("opening b.txt"): none, saved, or discarded.
const mayDrop = (doing: string) => mayDropEdits(editing, doing);

// The tree in the listing's order within each folder (folders first), every entry under its own
// folder. An entry whose folder the capped listing left out hangs under the nearest one it has.
function treeOrder(entries: Entry[]): { entry: Entry; level: number }[] {
  const folders = new Set(entries.filter((e) => e.isDir).map((e) => e.path));
  const parentOf = (path: string): string => {
    let parent = path;
    do { parent = parent.includes("/") ? parent.slice(0, parent.lastIndexOf("/")) : ""; } while (parent && !folders.has(parent));
    return parent;
  };
  const children = new Map<string, Entry[]>();
  for (const e of entries) {
    const parent = parentOf(e.path);
    children.set(parent, [...(children.get(parent) ?? []), e]);
  }
  const out: { entry: Entry; level: number }[] = [];
  const walk = (folder: string, level: number) => {
    for (const e of children.get(folder) ?? []) {
      out.push({ entry: e, level });
      if (e.isDir) walk(e.path, level + 1);
    }
  };
  walk("", 0);
  return out;
}

async function refresh(): Promise<void> {
  if (!store.state.folder || !(await workspaceOpened())) { $("files-tree").replaceChildren(); return; }
  try {
    const entries = await invoke<Entry[]>("workspace_list_tree", { respectGitignore: true });
    $("files-tree").replaceChildren(...treeOrder(entries).map(({ entry: e, level }) => {
      const item = el("li", { text: e.isDir ? `${e.name}/` : e.name, title: e.path });
      item.dataset.path = e.path;
      item.style.paddingLeft = `${level}em`;
      if (!e.isDir) item.addEventListener("click", () => void open(e.path));
      return item;
    }));
  } catch (e) { status(said(e)); }
}

// Opens `path` in the editor or the preview: after the question about unsaved edits, the
// editor holds nothing until the file is read, then that file or nothing.
async function open(path: string): Promise<boolean> {
  path = path.trim();
  if (held && path === held.path && dirty()) { show(); return true; }
  if (!(await mayDrop(path ? `opening ${path}` : "closing it"))) { show(); return false; }
  const turn = ++openings;
  // The header and the new-path box spoke of the file held before.
  if (held && held.path !== path) { status(""); box("files-to").value = ""; }
  if (!path) { hold(null); return true; }
  hold({ path, editable: false, why: `Opening ${path}…`, disk: null });
  let next: Held;
  let text = "";
  let shown: HTMLElement | null = null;
  try {
    if (IMAGE.test(path)) {
      const image = await invoke<{ mime: string; base64Data: string }>("workspace_read_image", { path });
      const img = el("img");
      img.src = `data:${image.mime};base64,${image.base64Data}`;
      shown = img;
      next = { path, editable: false, why: `${path} is an image: it is shown below and not edited here.`, disk: null };
    } else if (MEDIA.test(path)) {
      const file = await invoke<string>("workspace_media_path", { path });
      const player = el(VIDEO.test(path) ? "video" : "audio");
      player.controls = true;
      player.id = "files-player";
      player.src = mediaUrl(file);
      shown = player;
      next = { path, editable: false, why: `${path} plays below and is not edited here.`, disk: null };
    } else {
      const file = await invoke<FileText>("workspace_read_file", { path });
      text = file.content;
      next = file.truncated
        ? { path, editable: false, why: `Only the start of ${path} is shown: it is larger than 512 KiB, so it is read-only here.`, disk: null }
        : { path, editable: true, why: "", disk: file.content };
      if (file.truncated) status(`Only the start of ${path} is shown.`);
    }
  } catch (e) {
    if (missing(e) && !IMAGE.test(path) && !MEDIA.test(path)) {
      next = { path, editable: true, why: `${path} is not on disk yet: Save makes it.`, disk: null };
    } else {
      const message = said(e, path);
      const why = /UTF-8/i.test(message)
        ? `${path} is not UTF-8 text, so it is read-only here: Files does not open it for editing.`
        : message;
      next = { path, editable: false, why, disk: null };
      status(why);
    }
  }
  if (turn !== openings) return false;
  hold(next, text);
  if (shown) $("files-preview").append(shown);
  return true;
}

// Puts the editor's cursor on the start of `line` (from 1) with the line selected, scrolled into view.
function showLine(line: number): void {
  const t = editor();
  const lines = t.value.split("\n");
  const at = lines.slice(0, line - 1).reduce((n, l) => n + l.length + 1, 0);
  t.focus();
  t.setSelectionRange(at, at + (lines[line - 1]?.length ?? 0));
  const height = t.scrollHeight / Math.max(lines.length, 1);
  t.scrollTop = Math.max(0, (line - 1) * height - t.clientHeight / 2);
}

function needHeld(): Held | null {
  if (!held) status("Open a file first.");
  return held;
}

function newPath(): string | null {
  const to = box("files-to").value.trim();
  if (!to) status("Type the new path first.");
  return to || null;
}

async function copy(): Promise<void> {
  const file = needHeld();
  const to = file && newPath();
  if (!file || !to) return;
  try {
    await invoke("workspace_copy", { from: file.path, to });
    status(`Copied ${file.path} to ${to}.`);
    await refresh();
  } catch (e) { status(`${file.path} was not copied to ${to}: ${said(e, to)}`); }
}

// The editor goes with the file: its edits are kept and the next Save writes the new path.
async function rename(): Promise<void> {
  const file = needHeld();
  const to = file && newPath();
  if (!file || !to) return;
  const from = file.path;
  try {
    await invoke("workspace_rename", { from, to });
    file.path = to;
    if (held === file) show();
    status(`Renamed ${from} to ${to}.`);
    await refresh();
  } catch (e) { status(`${from} was not renamed to ${to}: ${said(e, to)}`); }
}

// What `path` names: a folder of the project, a place outside the project, or neither (a file,
// or nothing yet). The listing reads only folders, and refuses a path outside the project.
const placeOf = (path: string): Promise<"folder" | "outside" | "other"> =>
  invoke("workspace_list_tree", { subPath: path, maxDepth: 0 }).then(
    () => "folder" as const,
    (e) => (errorText(e) === "Path escaped workspace root" ? "outside" as const : "other" as const));

// Delete removes one file: a folder typed into the path box is refused, since its files would go
// with it unseen.
async function remove(): Promise<void> {
  const file = needHeld();
  if (!file) return;
  const path = file.path;
  const place = await placeOf(path);
  if (place === "outside") {
    status(`${path} is outside the project folder: Files deletes only what is inside it, so nothing was deleted.`);
    return;
  }
  if (place === "folder") {
    status(`${path} is a folder: Files deletes one file at a time, so nothing was deleted. Open a file in it to delete that file.`);
    return;
  }
  const edits = dirty() ? " Its unsaved edits are lost too." : "";
  if (!(await confirmAction(`Delete ${path}?`, `${path} is deleted from the disk for good: this cannot be undone.${edits}`, "Delete")))
    return;
  try {
    await invoke("workspace_delete", { path });
    if (held === file) { ++openings; hold(null); box("files-to").value = ""; }
    status(`Deleted ${path}.`);
    await refresh();
  } catch (e) { status(said(e, path)); }
}

export const view: View = {
  id: "files",
  title: "Files",
  order: 35,
  mount(root) {
    root.innerHTML = `
      <div class="row"><button id="files-refresh" type="button">Refresh</button></div>
      <ul id="files-tree" class="plain"></ul>
      <div class="row"><input id="files-path" placeholder="path/in/project" spellcheck="false">
        <button id="files-save" type="button" class="primary">Save</button>
        <span id="files-state" class="warn"></span>
        <input id="files-to" placeholder="new path" spellcheck="false">
        <button id="files-copy" type="button">Copy</button>
        <button id="files-rename" type="button">Rename</button>
        <button id="files-delete" type="button">Delete</button></div>
      <div id="files-note" class="muted"></div>
      <textarea id="files-text" rows="14" spellcheck="false"></textarea>
      <div id="files-preview"></div>
      <div class="row"><button id="files-download" type="button">Save a copy elsewhere…</button>
        <button id="files-attach" type="button">Pick attachments…</button>
        <input id="files-plan-title" placeholder="Plan title">
        <button id="files-plan" type="button">Save as plan</button></div>
      <ul id="files-attached" class="plain"></ul>
      <div id="files-add"></div>`;
    const text = () => editor().value;
    show();
    $("files-refresh").addEventListener("click", () => void refresh());
    box("files-path").addEventListener("change", () => void open(box("files-path").value));
    editor().addEventListener("input", mark);
    // Ctrl+S saves the file held, as in other editors.
    root.addEventListener("keydown", (ev) => {
      if ((ev.ctrlKey || ev.metaKey) && !ev.altKey && !ev.shiftKey && ev.key.toLowerCase() === "s") {
        ev.preventDefault();
        void save();
      }
    });
    // Files changed by other programs or agents: the tree is read again when the window
    // comes back to the person while Files is on screen (once when both the focus and the
    // visibility say so).
    let reading: Promise<void> | null = null;
    const again = () => {
      if (store.state.view !== "files" || document.hidden || reading) return;
      reading = refresh().finally(() => { reading = null; });
    };
    addEventListener("focus", again);
    document.addEventListener("visibilitychange", again);
    $("files-save").addEventListener("click", () => void save());
    $("files-copy").addEventListener("click", () => void copy());
    $("files-rename").addEventListener("click", () => void rename());
    $("files-delete").addEventListener("click", () => void remove());
    $("files-download").addEventListener("click", async () => {
      const bytes = new TextEncoder().encode(text());
      const base64Data = btoa(Array.from(bytes, (b) => String.fromCharCode(b)).join(""));
      try {
        const saved = await invoke<string | null>("document_save", { fileName: held?.path.split("/").pop() ?? "", base64Data });
        if (saved) status(`Saved to ${saved}.`);
      } catch (e) { status(errorText(e)); }
    });
    $("files-attach").addEventListener("click", async () => {
      try {
        const picked = await invoke<Picked[]>("attachment_pick", { extensions: [] });
        $("files-attached").replaceChildren(...picked.map((p) =>
          el("li", { text: p.dataBase64 === null ? `${p.name} (too large to send)` : p.name })));
      } catch (e) { status(errorText(e)); }
    });
    // The plan of the conversation on the chat view.
    $("files-plan").addEventListener("click", async () => {
      if (!text().trim()) { status("The editor is empty: write the plan in it first. Nothing was saved."); return; }
      try {
        const saved = await invoke<string>("plan_save",
          { conversationId: active()?.id ?? "", title: box("files-plan-title").value, markdown: text() });
        status(`Plan saved to ${saved}.`);
      } catch (e) { status(errorText(e)); }
    });
    // Another folder: the edits are saved or dropped first, and the editor is emptied, since
    // its path would name a file of the other folder.
    beforeFolderChange(mayDrop);
    mountFilesImport($("files-add"), root, () => void refresh());
    addEditor(editing);
    store.on("folder", () => { ++openings; hold(null); void refresh(); });
    // A search result: Files comes on screen with the file, its line selected.
    store.listen("files:open", ({ path, line }) => {
      $("nav-files").click();
      void open(path).then((opened) => { if (opened && held?.path === path && line) showLine(line); });
    });
    return { refresh, open, save };
  },
  shown() { void refresh(); },
};
