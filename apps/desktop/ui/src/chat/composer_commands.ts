// Slash commands and skills from the composer: typing "/" at the start of a message offers the
// project's and the user's commands and skills that are loaded (as Instructions lists them);
// one chosen and sent runs as the program expands it: a command with the text after its name
// as its arguments, a skill applied to the request that follows its name.
import { invoke } from "../bridge";
import { el } from "../dom";
import { store } from "../store";

interface Listed { name: string; description?: string; argumentHint?: string; scope: string; status: string }

export interface Invocable {
  kind: "command" | "skill";
  name: string;
  description: string;
  hint: string;
  scope: string;
}

// What a message that names a command or a skill sends.
export interface Invocation {
  prompt: string;                     // the request's prompt
  fields: Record<string, unknown>;    // what the run request carries besides
}

let offered: Invocable[] = [];
let loadedFor: string | null = null;
// The kind last chosen from the list for a name both a command and a skill have.
const chosen = new Map<string, Invocable["kind"]>();

async function load(): Promise<Invocable[]> {
  const root = store.state.folder || null;
  const [commands, skills] = await Promise.all([
    invoke<Listed[]>("commands_list", { workspaceRoot: root, disabled: [] }).catch(() => [] as Listed[]),
    invoke<Listed[]>("skills_list", { workspaceRoot: root, disabled: [], importExternal: false }).catch(() => [] as Listed[]),
  ]);
  const of = (kind: Invocable["kind"]) => (i: Listed): Invocable =>
    ({ kind, name: i.name, description: i.description ?? "", hint: i.argumentHint ?? "", scope: i.scope });
  offered = [...commands.filter((i) => i.status === "loaded").map(of("command")),
             ...skills.filter((i) => i.status === "loaded").map(of("skill"))];
  loadedFor = store.state.folder;
  return offered;
}

// A message "/name rest": the name and the rest (trimmed), or null for any other message.
export function slashOf(text: string): { name: string; rest: string } | null {
  const m = /^\/([^\s/][^\s]*)(?:\s+([\s\S]*))?$/.exec(text.trim());
  return m ? { name: m[1] ?? "", rest: (m[2] ?? "").trim() } : null;
}

// What `text` runs when it names a loaded command or skill; null when it names none (it is then
// sent as it was typed). A command needs a project folder: the program expands it there.
export async function invocationOf(text: string): Promise<Invocation | { error: string } | null> {
  const slash = slashOf(text);
  if (!slash) return null;
  if (loadedFor !== store.state.folder || !offered.some((i) => i.name === slash.name)) await load();
  const matching = offered.filter((i) => i.name === slash.name);
  const pick = matching.find((i) => i.kind === chosen.get(slash.name)) ?? matching.find((i) => i.kind === "command") ?? matching[0];
  if (!pick) return null;
  const folder = store.state.folder;
  if (pick.kind === "command") {
    if (!folder) return { error: `/${pick.name} runs in a project folder: choose the folder first.` };
    return { prompt: "", fields: { invokedCommand: { name: pick.name, args: slash.rest } } };
  }
  if (folder) return { prompt: slash.rest, fields: { invokedSkill: pick.name } };
  // Without a folder the program does not apply a skill at the start of a run: the page asks
  // for the skill's prompt and sends that.
  const prompt = await invoke<string>("skill_invoke_prompt",
    { name: pick.name, prompt: slash.rest, workspaceRoot: null, disabled: [], importExternal: false });
  return { prompt, fields: {} };
}

// The list under the composer while the message is a "/" and a name being typed.
export function attachSlashMenu(prompt: HTMLTextAreaElement, menu: HTMLElement): void {
  let shown: Invocable[] = [];
  let at = 0;
  let asked = 0;
  const hide = () => { menu.hidden = true; shown = []; };
  const draw = () => {
    menu.replaceChildren(...shown.map((item, i) => {
      const row = el("li", {},
        el("span", { className: "slash-name", text: `/${item.name}${item.hint ? ` ${item.hint}` : ""}` }), " ",
        el("span", { className: "muted", text: `${item.kind === "skill" ? "skill" : "command"}, ${item.scope}${item.description ? ` — ${item.description}` : ""}` }));
      row.dataset.name = item.name;
      row.dataset.kind = item.kind;
      row.setAttribute("role", "option");
      row.setAttribute("aria-selected", String(i === at));
      row.classList.toggle("active", i === at);
      // Pressed, not clicked: a click would first take the focus from the composer.
      row.addEventListener("mousedown", (ev) => { ev.preventDefault(); choose(item); });
      return row;
    }));
    menu.hidden = shown.length === 0;
  };
  const choose = (item: Invocable) => {
    chosen.set(item.name, item.kind);
    prompt.value = `/${item.name} `;
    prompt.setSelectionRange(prompt.value.length, prompt.value.length);
    hide();
    prompt.focus();
  };
  const update = async () => {
    const m = /^\/(\S*)$/.exec(prompt.value);
    if (!m) { hide(); return; }
    const ask = ++asked;
    // The list is read again each time a "/" starts a message: files may have changed.
    const all = prompt.value === "/" || loadedFor !== store.state.folder ? await load() : offered;
    if (ask !== asked) return;
    const typed = (m[1] ?? "").toLowerCase();
    shown = all.filter((i) => i.name.toLowerCase().startsWith(typed));
    at = Math.min(at, Math.max(shown.length - 1, 0));
    draw();
  };
  prompt.addEventListener("input", () => void update());
  prompt.addEventListener("blur", hide);
  prompt.addEventListener("keydown", (ev) => {
    if (menu.hidden || shown.length === 0) return;
    if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
      ev.preventDefault();
      at = (at + (ev.key === "ArrowDown" ? 1 : shown.length - 1)) % shown.length;
      draw();
    } else if ((ev.key === "Enter" && !ev.shiftKey) || ev.key === "Tab") {
      const item = shown[at];
      if (!item) return;
      // The choice goes in the composer; the message is sent with the next Enter.
      ev.preventDefault();
      ev.stopImmediatePropagation();
      choose(item);
    } else if (ev.key === "Escape") {
      ev.preventDefault();
      hide();
    }
  });
}
