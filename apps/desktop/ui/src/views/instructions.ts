// Rules, skills and slash commands for the project: listed with their state, created,
// imported from a file or pasted text, edited and removed; a skill tried as a prompt; the
// organisation's instructions summarised or cleared.
import { errorText, invoke } from "../bridge";
import { $, el } from "../dom";
import { status, store } from "../store";
import type { View } from "../view";

// Rules carry a label, skills and commands a name.
interface Item { id?: string; name?: string; label?: string; path: string; scope: string; status: string }
interface OrgSummary { organization: { id: string; name: string } | null; etag: string | null; ruleCount: number; skillCount: number }

const box = (id: string) => $<HTMLInputElement>(id);
const root = () => store.state.folder || null;
const external = () => box("ins-external").checked;

function items(list: Item[]): HTMLElement[] {
  return list.map((i) => {
    const row = el("li", { text: `${i.name ?? i.label ?? i.path} (${i.scope}, ${i.status})`, title: i.path });
    row.dataset.path = i.path;
    row.addEventListener("click", () => void edit(i.path));
    return row;
  });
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
    list("ins-rules", items(rules), "No rules yet.");
    list("ins-skills", items(skills), "No skills yet.");
    list("ins-commands", commands.map((c) => el("li", { text: `/${c.name ?? ""} (${c.scope}, ${c.status})` })),
      "No slash commands yet.");
    $("ins-org").textContent = org.organization
      ? `${org.organization.name}: ${org.ruleCount} rules, ${org.skillCount} skills` : "No organisation instructions.";
  } catch (e) { status(errorText(e)); }
}

async function edit(path: string): Promise<void> {
  try {
    $<HTMLTextAreaElement>("ins-text").value =
      await invoke<string>("instructions_file_read", { path, workspaceRoot: root(), importExternal: external() });
    box("ins-path").value = path;
  } catch (e) { status(errorText(e)); }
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
      <div class="row"><input id="ins-name" placeholder="Name">
        <select id="ins-scope"><option value="user">For me</option><option value="project">For this project</option></select>
        <button id="ins-new-rule" type="button">New rule</button>
        <button id="ins-new-skill" type="button">New skill</button>
        <button id="ins-import" type="button">Import skill…</button>
        <button id="ins-paste" type="button">Add skill from the text below</button></div>
      <div class="row"><input id="ins-path" placeholder="File" readonly>
        <button id="ins-save" type="button" class="primary">Save</button>
        <button id="ins-delete" type="button">Delete</button>
        <button id="ins-try" type="button">Try skill</button></div>
      <textarea id="ins-text" rows="12" spellcheck="false"></textarea>
      <pre id="ins-prompt"></pre>
      <div class="row"><span id="ins-org" class="muted"></span>
        <button id="ins-org-clear" type="button">Remove organisation instructions</button></div>`;
    const scope = () => $<HTMLSelectElement>("ins-scope").value;
    const name = () => box("ins-name").value;
    const text = () => $<HTMLTextAreaElement>("ins-text").value;
    $("ins-refresh").addEventListener("click", () => void refresh());
    $("ins-external").addEventListener("change", () => void refresh());
    $("ins-new-rule").addEventListener("click", () => void act(async () =>
      edit(await invoke<string>("rules_create", { scope: scope(), name: name(), workspaceRoot: root() })), "Rule created."));
    $("ins-new-skill").addEventListener("click", () => void act(async () =>
      edit(await invoke<string>("skill_create", { scope: scope(), name: name(), description: name(), workspaceRoot: root() })),
      "Skill created."));
    $("ins-import").addEventListener("click", async () => {
      try {
        const source = await invoke<string | null>("skill_pick_file", {});
        if (source) await act(() => invoke("skill_import", { scope: scope(), source, workspaceRoot: root() }), "Skill imported.");
      } catch (e) { status(errorText(e)); }
    });
    $("ins-paste").addEventListener("click", () =>
      void act(() => invoke("skill_save_text", { scope: scope(), text: text(), workspaceRoot: root() }), "Skill added."));
    $("ins-save").addEventListener("click", () => void act(() => invoke("instructions_file_write",
      { path: box("ins-path").value, content: text(), workspaceRoot: root(), importExternal: external() }), "Saved."));
    $("ins-delete").addEventListener("click", () => void act(() => invoke("instructions_file_delete",
      { path: box("ins-path").value, workspaceRoot: root(), importExternal: external() }), "Deleted."));
    $("ins-try").addEventListener("click", async () => {
      try {
        $("ins-prompt").textContent = await invoke<string>("skill_invoke_prompt",
          { name: name(), prompt: "(your request)", workspaceRoot: root(), disabled: [], importExternal: external() });
      } catch (e) { status(errorText(e)); }
    });
    $("ins-org-clear").addEventListener("click", () => void act(() => invoke("org_instructions_clear", {}), "Organisation instructions removed."));
    store.on("folder", () => void refresh());
    return { refresh, edit };
  },
  shown() { void refresh(); },
};
