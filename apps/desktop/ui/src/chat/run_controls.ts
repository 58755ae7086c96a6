// What a person does with a run while it goes, and what the next run will carry: the approvals
// (of the run going, switched between Ask me and Automatic; between runs, the saved level the
// next run starts with), and the context meter: the
// window's use as the run counts it, or, between runs, what the next run would put into the
// model's context, with its parts.
import { errorText, invoke } from "../bridge";
import { $, el } from "../dom";
import { save, status, store } from "../store";
import type { ContextCategory, ContextUsage, Conversation, Entry } from "./types";

export interface ControlDeps {
  active(): Conversation | undefined;
  // The run request the composer would send now for `c`.
  request(c: Conversation, prompt: string): Record<string, unknown>;
  note(text: string, kind?: "note" | "error"): void;
  // Adds entries to the conversation on screen and draws them.
  add(...entries: Entry[]): void;
}

let deps: ControlDeps;

// ---- the context meter ----

interface Shown { usage: ContextUsage | null; error: string | null; forRun: boolean }
let preview: { conversation: string; usage: ContextUsage | null; error: string | null } | null = null;
let asked = 0;
// The conversation whose next run was last asked about by the meter itself.
let previewed: string | null = null;

const n = (v: number) => v.toLocaleString("en");

function shown(): Shown {
  const c = deps.active();
  if (c?.run?.context) return { usage: c.run.context, error: null, forRun: true };
  if (preview && c && preview.conversation === c.id) return { usage: preview.usage, error: preview.error, forRun: false };
  return { usage: null, error: null, forRun: false };
}

function categoryLine(cat: ContextCategory): HTMLElement {
  const item = el("li", { text: `${cat.label}: ${cat.estimated ? "about " : ""}${n(cat.tokens)} tokens${cat.count !== undefined ? ` (${cat.count})` : ""}` });
  const items = (cat.items ?? []).slice(0, 12);
  if (items.length) item.append(el("ul", {}, ...items.map((i) => el("li", { className: "muted", text: `${i.name}: ${n(i.tokens)}` }))));
  return item;
}

export function drawContext(): void {
  const s = shown();
  // Between runs the meter says what the next run would carry, from the start on.
  const c = deps.active();
  if (c && !c.run && !s.usage && !s.error && previewed !== c.id) {
    previewed = c.id;
    void refreshPreview();
  }
  const text = $("chat-context-text");
  const meter = $<HTMLMeterElement>("chat-context-meter");
  const u = s.usage;
  if (!u) {
    text.textContent = s.error ? "Context: not known" : "Context";
    meter.value = 0;
  } else {
    const share = u.window ? Math.min(100, Math.round((100 * u.used) / u.window)) : 0;
    text.textContent = `${s.forRun ? "Context" : "Next run"}: ${u.authoritative ? "" : "~"}${n(u.used)} of ${u.window_estimated ? "~" : ""}${n(u.window)} tokens (${share}%)`;
    meter.max = Math.max(u.window, 1);
    meter.value = u.used;
    if (u.autocompact_at) meter.high = u.autocompact_at;
  }
  const detail = $("chat-context-detail");
  if (detail.hidden) return;
  const parts: HTMLElement[] = [];
  parts.push(el("div", { className: "muted", text: s.forRun ? "What this run's context holds now:" : "What the next run would carry:" }));
  if (s.error) parts.push(el("div", { className: "warn", text: s.error }));
  if (u) {
    parts.push(el("ul", {}, ...u.categories.map(categoryLine)));
    if (u.autocompact_at) parts.push(el("div", { className: "muted", text: `Compacted by itself at ${n(u.autocompact_at)} tokens.` }));
  }
  detail.replaceChildren(...parts);
}

// Asks the engine what the next run of the conversation on screen would carry.
export async function refreshPreview(): Promise<void> {
  const c = deps.active();
  if (!c || c.run) { drawContext(); return; }
  const ask = ++asked;
  const prompt = $<HTMLTextAreaElement>("prompt").value;
  try {
    const usage = await invoke<ContextUsage>("context_preview", { request: deps.request(c, prompt) });
    if (ask === asked) preview = { conversation: c.id, usage, error: null };
  } catch (e) {
    if (ask === asked) preview = { conversation: c.id, usage: null, error: `What the next run carries is not known: ${errorText(e)}` };
  }
  if (ask === asked) drawContext();
}

// ---- while a run goes ----

const levelNames = { manual: "Ask me", auto: "Automatic" } as const;

// Between runs the select is the saved setting (Settings → Approvals): the next run starts with it.
function setSavedLevel(level: "manual" | "auto"): void {
  const model = { ...store.state.model, level };
  save({ model });
  store.set({ model });
  status(`Approvals of the next runs: ${levelNames[level]}.`);
}

async function setLevel(level: "manual" | "auto"): Promise<void> {
  const c = deps.active();
  if (!c?.run) { setSavedLevel(level); return; }
  const select = $<HTMLSelectElement>("chat-level");
  try {
    await invoke("run_set_approval_level", { conversationId: c.id, level });
    if (c.run) c.run.level = level;
    deps.note(level === "auto" ? "Approvals for this run: Automatic from now on." : "Approvals for this run: Ask me from now on.");
  } catch (e) {
    select.value = c.run?.level ?? store.state.model.level;
    deps.note(`The approvals were not changed: ${errorText(e)}`, "error");
  }
}

// The controls of the run on screen, and the meter.
export function drawControls(): void {
  const run = deps.active()?.run ?? null;
  const level = $<HTMLSelectElement>("chat-level");
  if (document.activeElement !== level) level.value = run ? run.level ?? store.state.model.level : store.state.model.level;
  level.title = run ? "The approvals of the run now going: the change holds from its next call"
                    : "The approvals the next run starts with (the same setting as Settings → Approvals)";
  drawContext();
}

export function mountRunControls(d: ControlDeps): void {
  deps = d;
  const head = $("chat-compact").parentElement as HTMLElement;
  const meter = el("button", { className: "context-meter", title: "What the model's context holds: press for its parts" },
    el("meter"), " ", el("span"));
  meter.id = "chat-context";
  meter.type = "button";
  (meter.children[0] as HTMLElement).id = "chat-context-meter";
  (meter.children[1] as HTMLElement).id = "chat-context-text";
  head.insertBefore(meter, $("chat-compact"));
  const detail = el("div", { className: "context-detail" });
  detail.id = "chat-context-detail";
  detail.hidden = true;
  head.after(detail);
  meter.addEventListener("click", () => {
    detail.hidden = !detail.hidden;
    if (!detail.hidden && !deps.active()?.run) void refreshPreview();
    drawContext();
  });
  const label = el("label", { className: "inline", text: "Approvals " });
  label.id = "chat-level-label";
  const select = el("select");
  select.id = "chat-level";
  select.innerHTML = `<option value="manual">${levelNames.manual}</option><option value="auto">${levelNames.auto}</option>`;
  label.append(select);
  $("cancel").after(label);
  select.addEventListener("change", () => void setLevel(select.value as "manual" | "auto"));
  // Other settings, another window or engine: the next run carries something else.
  store.listen("runSettings:saved", () => void refreshPreview());
  store.on("model", () => { drawControls(); void refreshPreview(); });
}
