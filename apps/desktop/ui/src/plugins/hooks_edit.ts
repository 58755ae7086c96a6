// Editing a hooks file: the user's own (always in effect) or the open project's (which runs
// only once approved at its new content). Edits are marked, never dropped without a question
// (another file, another folder, Close), and Save asks before it writes over a change on disk.
import { errorText, invoke } from "../bridge";
import { confirmAction } from "../dialog";
import { $ } from "../dom";
import { beforeFolderChange } from "../project";
import { status, store } from "../store";
import { addEditor, EDITED, mayDrop as mayDropEdits, mayOverwrite, type Editor } from "../unsaved";
import "./edit.css";

type Source = "user" | "project";
interface HookFileText { path: string; content: string }

// The file in the editor: its source, where it is, and its text as last read or saved.
let held: { source: Source; path: string; disk: string } | null = null;
let changed: () => void = () => {};

const editor = () => $<HTMLTextAreaElement>("hooks-edit-text");
const request = (source: Source) => ({ source, projectRoot: source === "project" ? store.state.folder || null : null });
const label = (source: Source) => source === "user" ? "your hooks file" : "the project's hooks file";

function dirty(): boolean {
  return held !== null && editor().value !== held.disk;
}

function show(): void {
  $("hooks-edit-box").hidden = held === null;
  $("hooks-edit-path").textContent = held ? held.path : "";
  $("hooks-edit-state").textContent = dirty() ? EDITED : "";
}

// Why `text` is not JSON, as the parser says it ("" when it is, or when it is empty).
function notJson(text: string): string {
  if (!text.trim()) return "";
  try { JSON.parse(text); return ""; } catch (e) { return `${errorText(e).replace(/\.?$/, ".")}`; }
}

async function read(source: Source): Promise<HookFileText> {
  return invoke<HookFileText>("hooks_read_file", request(source));
}

async function save(): Promise<boolean> {
  const file = held;
  if (!file) return false;
  const content = editor().value;
  let now: string | null;
  try { now = (await read(file.source)).content; } catch { now = null; }
  if (now !== file.disk && !(await mayOverwrite(file.path, false))) return false;
  const problem = notJson(content);
  if (problem) {
    const sure = await confirmAction(`${file.path} is not valid JSON`,
      `${problem} A hooks file that is not JSON is listed as invalid and none of its hooks run. Save it anyway?`, "Save anyway");
    if (!sure) { status(`Not saved: ${file.path} is not valid JSON (${problem})`); return false; }
  }
  try {
    await invoke("hooks_write_file", { ...request(file.source), content });
  } catch (e) { status(errorText(e)); return false; }
  file.disk = content;
  show();
  status(file.source === "project"
    ? `Saved ${file.path}. The project's hooks run once you approve this content.` : `Saved ${file.path}.`);
  changed();
  return true;
}

// The shared question (Save, Discard, Cancel), also asked when the window closes or restarts.
const hooksEditor: Editor = { dirty, name: () => held?.path ?? "", save };
const mayDrop = (doing: string) => mayDropEdits(hooksEditor, doing);

// Opens the hooks file of `source` in the editor (a file not there yet opens empty; Save makes it).
export async function editHooks(source: Source): Promise<boolean> {
  if (source === "project" && !store.state.folder) { status("Open a project first."); return false; }
  if (held?.source === source && dirty()) { show(); return true; }
  if (!(await mayDrop(`opening ${label(source)}`))) return false;
  try {
    const file = await read(source);
    held = { source, path: file.path, disk: file.content };
    editor().value = file.content;
    show();
    return true;
  } catch (e) { status(errorText(e)); return false; }
}

async function close(): Promise<void> {
  if (!(await mayDrop("closing it"))) return;
  held = null;
  editor().value = "";
  show();
}

export function mountHooksEdit(root: HTMLElement, saved: () => void): void {
  changed = saved;
  addEditor(hooksEditor);
  root.classList.add("editor");
  root.innerHTML = `
    <div class="row"><button id="hooks-edit-user" type="button">Edit my hooks file</button>
      <button id="hooks-edit-project" type="button">Edit this project's hooks file</button></div>
    <div id="hooks-edit-box" hidden>
      <div class="row"><code id="hooks-edit-path"></code><span id="hooks-edit-state" class="warn"></span></div>
      <p id="hooks-edit-help" class="muted">A hooks file is JSON: under "hooks", an event (PreToolUse or
        PostToolUse, before or after a tool call; RunStart or RunEnd) holds a list of entries, each with a
        "matcher" (the tool names it applies to; "*" or empty for every tool) and its "hooks": commands
        ({"type": "command", "command": "…", "timeout": seconds}) run with the event as JSON on their input.
        A command that exits with code 2, or prints {"decision": "block", "reason": "…"}, blocks the call.</p>
      <textarea id="hooks-edit-text" rows="10" spellcheck="false"></textarea>
      <div class="row"><button id="hooks-edit-save" type="button" class="primary">Save</button>
        <button id="hooks-edit-close" type="button">Close</button></div>
    </div>`;
  $("hooks-edit-user").addEventListener("click", () => void editHooks("user"));
  $("hooks-edit-project").addEventListener("click", () => void editHooks("project"));
  $("hooks-edit-save").addEventListener("click", () => void save());
  $("hooks-edit-close").addEventListener("click", () => void close());
  editor().addEventListener("input", show);
  // An empty file shows what one holds; the example is not part of the file until typed.
  editor().placeholder = JSON.stringify(
    { hooks: { PreToolUse: [{ matcher: "run_command", hooks: [{ type: "command", command: "./check-command.sh", timeout: 30 }] }] } },
    null, 2);
  // The project's file goes with its folder: its edits are saved or dropped first.
  beforeFolderChange((doing) => held?.source === "project" ? mayDrop(doing) : Promise.resolve(true));
  store.on("folder", () => {
    if (held?.source !== "project") return;
    held = null;
    editor().value = "";
    show();
  });
}
