// Rules, skills and slash commands for the project: listed with their state, created, edited
// and removed (skills imported from a file or pasted text too); a skill tried as a prompt; the
// organisation's instructions summarised, set from the text it gave, or cleared.
import { errorText, invoke } from "../bridge";
import { confirmAction } from "../dialog";
import { $, el } from "../dom";
import { mountOrgInstructionsSet } from "../org_bundles";
import { beforeFolderChange } from "../project";
import { status, store } from "../store";
import { addEditor, EDITED, mayDrop as mayDropEdits, mayOverwrite } from "../unsaved";
import type { View } from "../view";

// Rules carry a label, skills and commands a name.
interface Item { id?: string; name?: string; label?: string; path: string; scope: string; status: string }
type Kind = "rule" | "skill" | "command";
interface OrgSummary { organization: { id: string; name: string } | null; etag: string | null; ruleCount: number; skillCount: number }

const box = (id: string) => $<HTMLInputElement>(id);
const root = () => store.state.folder || null;
const external = () => box("ins-external").checked;
const RULE_NAME = "A rule name uses lowercase letters, digits, `-` and `_`, and starts with a letter or digit.";

// The file in the editor: a rule, skill or slash command, or nothing; its text as last read or
// saved, and the project folder open when it was read.
interface Shown { path: string; kind: Kind; name: string; disk?: string; folder?: string }
let shown: Shown | null = null;
// The skill whose prompt Try shows: the preview goes with the skill.
let tried: string | null = null;

const editorText = () => $<HTMLTextAreaElement>("ins-text").value;
const read = (path: string) => invoke<string>("instructions_file_read", { path, workspaceRoot: root(), importExternal: external() });

function dirty(): boolean {
  return shown !== null && editorText() !== (shown.disk ?? "");
}

function mark(): void {
  $("ins-state").textContent = dirty() ? EDITED : "";
}

async function save(): Promise<boolean> {
  const file = shown;
  if (!file) { status("Open a rule, skill or command first."); return false; }
  const content = editorText();
  // Another program or an agent may have changed the file since it was read: asked first, as
  // Files asks.
  let now: string | null | undefined;
  try { now = await read(file.path); } catch (e) { now = /no such file|not found/i.test(errorText(e)) ? null : undefined; }
  if (now !== (file.disk ?? "") && !(await mayOverwrite(file.path, now === null))) return false;
  try {
    await invoke("instructions_file_write", { path: file.path, content, workspaceRoot: root(), importExternal: external() });
  } catch (e) { status(errorText(e)); return false; }
  file.disk = content;
  mark();
  status("Saved.");
  await refresh();
  return true;
}

const editing = { dirty, name: () => shown?.path ?? "", save };
const mayDrop = (doing: string) => mayDropEdits(editing, doing);

function items(list: Item[], kind: Kind): HTMLElement[] {
  return list.map((i) => {
    const name = i.name ?? i.label ?? i.path;
    const row = el("li", { text: `${kind === "command" ? "/" : ""}${name} (${i.scope}, ${i.status})`, title: i.path });
    row.dataset.path = i.path;
    row.addEventListener("click", () => void edit(i.path, kind, name));
    return row;
  });
}

// Puts `file` and its text in the editor (nothing: both empty).
function hold(file: Shown | null, text = ""): void {
  if (file) { file.disk = text; file.folder = store.state.folder; }
  shown = file;
  $<HTMLTextAreaElement>("ins-text").value = text;
  box("ins-path").value = file?.path ?? "";
  for (const id of ["ins-save", "ins-delete"]) $<HTMLButtonElement>(id).disabled = !file;
  $("ins-note").textContent = file?.kind === "command"
    ? `Typing /${file.name} in the chat sends the text below the front matter as the request; $ARGUMENTS stands for what follows the name.`
    : "";
  mark();
}

async function refresh(): Promise<void> {
  try {
    const disabled: string[] = [];
    const [rules, skills, commands, org] = await Promise.all([
      invoke<Item[]>("rules_list", { workspaceRoot: root(), disabled }),
      invoke<Item[]>("skills_list", { workspaceRoot: root(), disabled, importExternal: external() }),
      invoke<Item[]>("commands_list", { workspaceRoot: root(), disabled }),
      invoke<OrgSummary>("org_instructions_info", {}),
    ]);
    const list = (id: string, rows: HTMLElement[], none: string) =>
      $(id).replaceChildren(...(rows.length ? rows : [el("li", { className: "muted", text: none })]));
    list("ins-rules", items(rules, "rule"), "No rules yet.");
    list("ins-skills", items(skills, "skill"), "No skills yet.");
    list("ins-commands", items(commands, "command"), "No slash commands yet.");
    $("ins-org").textContent = org.organization
      ? `${org.organization.name}: ${org.ruleCount} rules, ${org.skillCount} skills` : "No organisation instructions.";
  } catch (e) { status(errorText(e)); }
}

// Opens `path` in the editor, once the edits of the file it holds are saved or dropped
// (`asked`: the caller has asked already).
async function edit(path: string, kind: Kind = "rule", name = path, asked = false): Promise<void> {
  if (shown?.path === path && dirty()) return;
  if (!asked && !(await mayDrop(`opening ${name}`))) return;
  try {
    const text = await read(path);
    hold({ path, kind, name }, text);
  } catch (e) { status(errorText(e)); }
}

// Asks first, naming what goes: a rule's or a command's file, or a skill's whole folder.
async function remove(): Promise<void> {
  const file = shown;
  if (!file) { status("Open a rule, skill or command first."); return; }
  const gone = `${file.path} is deleted from the disk for good: this cannot be undone.`;
  const [title, text] = file.kind === "skill"
    ? [`Delete the skill ${file.name}?`,
       `Its folder ${file.path.replace(/\/SKILL\.md$/, "")} is deleted with everything in it, for good: this cannot be undone.`]
    : file.kind === "command" ? [`Delete the command /${file.name}?`, gone] : [`Delete the rule ${file.name}?`, gone];
  if (!(await confirmAction(title, text, "Delete"))) return;
  await act(async () => {
    await invoke("instructions_file_delete", { path: file.path, workspaceRoot: root(), importExternal: external() });
    if (shown === file) hold(null);
    if (file.kind === "skill" && tried === file.name) { tried = null; $("ins-prompt").textContent = ""; }
  }, `Deleted ${file.name}.`);
}

async function act(what: () => Promise<unknown>, done: string): Promise<void> {
  try {
    await what();
    status(done);
    await refresh();
  } catch (e) { status(errorText(e)); }
}

export const view: View = {
  id: "instructions",
  title: "Instructions",
  order: 55,
  mount(rootElement) {
    rootElement.innerHTML = `
      <div class="row"><button id="ins-refresh" type="button">Refresh</button>
        <label><input id="ins-external" type="checkbox"> Include other tools' skills</label></div>
      <h3>Rules</h3><ul id="ins-rules" class="plain"></ul>
      <h3>Skills</h3><ul id="ins-skills" class="plain"></ul>
      <h3>Slash commands</h3><ul id="ins-commands" class="plain"></ul>
      <div id="ins-commands-where" class="muted">A slash command is a Markdown file whose text is the request it sends:
        the project's lie in .mivo/commands in the project folder, yours (for every project) in the commands folder
        of Mivo's home (~/.mivo/commands). A name such as frontend:build lies in the folder frontend.</div>
      <div class="row"><input id="ins-name" placeholder="Name">
        <select id="ins-scope"><option value="user">For me</option><option value="project">For this project</option></select>
        <button id="ins-new-rule" type="button">New rule</button>
        <button id="ins-new-skill" type="button">New skill</button>
        <button id="ins-new-command" type="button">New command</button>
        <button id="ins-import" type="button">Import skill…</button>
        <button id="ins-paste" type="button">Add skill from the text below</button></div>
      <div class="row"><input id="ins-path" placeholder="File" readonly>
        <button id="ins-save" type="button" class="primary">Save</button>
        <span id="ins-state" class="warn"></span>
        <button id="ins-delete" type="button">Delete</button>
        <button id="ins-try" type="button">Try skill</button></div>
      <div id="ins-note" class="muted"></div>
      <textarea id="ins-text" rows="12" spellcheck="false"></textarea>
      <pre id="ins-prompt"></pre>
      <div class="row"><span id="ins-org" class="muted"></span>
        <button id="ins-org-clear" type="button">Remove organisation instructions</button></div>
      <div id="ins-org-set"></div>`;
    const scope = () => $<HTMLSelectElement>("ins-scope").value;
    const name = () => box("ins-name").value;
    const text = () => $<HTMLTextAreaElement>("ins-text").value;
    hold(null);
    $("ins-refresh").addEventListener("click", () => void refresh());
    $("ins-external").addEventListener("change", () => void refresh());
    // The name rule is the same for rules and skills; the program words it for skills.
    $("ins-new-rule").addEventListener("click", async () => {
      if (!(await mayDrop(`creating the rule ${name()}`))) return;
      await act(async () => {
        const made = await invoke<string>("rules_create", { scope: scope(), name: name(), workspaceRoot: root() }).catch((e) => {
          throw errorText(e).startsWith("A skill name uses") ? RULE_NAME : e;
        });
        await edit(made, "rule", name(), true);
      }, "Rule created.");
    });
    $("ins-new-skill").addEventListener("click", async () => {
      if (!(await mayDrop(`creating the skill ${name()}`))) return;
      await act(async () =>
        edit(await invoke<string>("skill_create", { scope: scope(), name: name(), description: name(), workspaceRoot: root() }),
          "skill", name(), true),
        "Skill created.");
    });
    $("ins-new-command").addEventListener("click", async () => {
      const typed = name().trim().replace(/^\//, "");
      if (!(await mayDrop(`creating the command /${typed}`))) return;
      await act(async () =>
        edit(await invoke<string>("command_create", { scope: scope(), name: typed, workspaceRoot: root() }), "command", typed, true),
        "Command created.");
    });
    $("ins-import").addEventListener("click", async () => {
      try {
        const source = await invoke<string | null>("skill_pick_file", {});
        if (source) await act(() => invoke("skill_import", { scope: scope(), source, workspaceRoot: root() }), "Skill imported.");
      } catch (e) { status(errorText(e)); }
    });
    $("ins-paste").addEventListener("click", () =>
      void act(() => invoke("skill_save_text", { scope: scope(), text: text(), workspaceRoot: root() }), "Skill added."));
    $("ins-save").addEventListener("click", () => void save());
    $("ins-text").addEventListener("input", mark);
    $("ins-delete").addEventListener("click", () => void remove());
    $("ins-try").addEventListener("click", async () => {
      const skill = name();
      try {
        $("ins-prompt").textContent = await invoke<string>("skill_invoke_prompt",
          { name: skill, prompt: "(your request)", workspaceRoot: root(), disabled: [], importExternal: external() });
        tried = skill;
      } catch (e) { status(errorText(e)); }
    });
    $("ins-org-clear").addEventListener("click", () => void act(() => invoke("org_instructions_clear", {}), "Organisation instructions removed."));
    mountOrgInstructionsSet($("ins-org-set"), () => void refresh());
    // Another folder: the edits are saved or dropped first, and a file of the old folder leaves
    // the editor (the file of a rule for me stays).
    beforeFolderChange(mayDrop);
    addEditor(editing);
    store.on("folder", () => {
      if (shown?.folder && shown.path.startsWith(`${shown.folder}/`)) hold(null);
      void refresh();
    });
    return { refresh, edit };
  },
  shown() { void refresh(); },
};
