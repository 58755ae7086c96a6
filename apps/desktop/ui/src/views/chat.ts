// The conversations with the agent: a list of them (new, switch, rename, delete), each with its
// turns; runs started with the earlier turns as history, their events shown as they happened
// (tool calls with their real outcomes, the end as the run reported it), approvals and
// questions answered on the page, cancel and compaction, a request sent off as a background
// agent, and catching up after a reload.
import "./chat.css";
import { errorText, invoke, listen } from "../bridge";
import { describeFinished, summaryOf } from "../chat/approval";
import { pendingCard } from "../chat/cards";
import * as convs from "../chat/conversations";
import { type Composer, composerDrafts } from "../chat/drafts";
import { apply, interrupted, planTitle, settle } from "../chat/run_events";
import { limitsRow, readLimits, type RunLimits } from "../chat/run_limits";
import { attachSlashMenu, invocationOf, slashOf } from "../chat/composer_commands";
import { drawControls, mountRunControls, refreshPreview } from "../chat/run_controls";
import { drawQueued, giveBack, mountQueue, queue, runEnded } from "../chat/queued";
import { callExtras, extraElement, processAfterRun } from "../chat/run_extras";
import { drawReply } from "../chat/reply_text";
import type { Conversation, Entry, HistoryMessage, PlanVersion, RunEvent } from "../chat/types";
import { composerChoices, runFields } from "../chat/run_settings";
import { runBrowserArgs } from "../browser_use";
import { helpersOn } from "../helpers_use";
import { confirmAction } from "../dialog";
import { $, button, el } from "../dom";
import { engineNames } from "../engines";
import { type ModelSettings, status, store } from "../store";
import type { View } from "../view";

interface AttachedRun {
  known: boolean;
  state: "running" | "finished" | "interrupted" | null;
  events: RunEvent[];
}

// The most messages a compaction keeps as they are, and the local model's window the page asks for.
const kKeptMessages = 10;
const kLocalWindow = 8192;
const kCompactTitle = "Summarise the older messages to free context (all but the last ten, or fewer when those are long)";
const kTooShort = "There is not enough conversation to compact yet: a compaction keeps the last ten messages as they are " +
  "(down to the last exchange when those are long), and there is nothing before them to summarise.";

// ---- drawing ----

const kOutcomeText: Record<string, string> = {
  running: "running", waiting: "waiting for approval", ok: "done", denied: "denied", failed: "failed", refused: "refused",
  cancelled: "cancelled", interrupted: "interrupted",
};

function entryElement(e: Entry): HTMLElement {
  switch (e.kind) {
    case "tool": {
      const call = e.call;
      // A call the run had no tool for never started: its reason names it.
      const what = call.name === "tool" && call.reason ? "" : summaryOf(call.name, call.args);
      const why = call.reason && call.outcome !== "ok" ? call.reason : "";
      // A command that ran and exited non-zero did not succeed: its row says its exit status,
      // drawn as failed, without being opened.
      const code = call.outcome === "ok" && call.exitCode !== undefined && call.exitCode !== 0 ? call.exitCode : null;
      const head = el("summary", {},
        el("span", { className: "outcome", text: code !== null ? `exit code ${code}` : kOutcomeText[call.outcome] ?? call.outcome }),
        " ", el("span", { text: [what, why].filter(Boolean).join(" — ") }));
      const row = el("details", { className: `msg tool ${code !== null ? "failed" : call.outcome}` }, head);
      row.dataset.outcome = call.outcome;
      if (code !== null) row.dataset.exitCode = String(code);
      row.dataset.toolCallId = call.id;
      row.dataset.runId = call.runId ?? "";
      // Output while it runs and the images it returned open the row the first time they come.
      const extras = callExtras(call);
      if (extras.live.length) {
        row.dataset.live = "1";
        row.open = true;
        row.append(el("div", { className: "tool-live-box" }, ...extras.live));
      }
      row.append(...describeFinished(call.args, call.result), ...extras.body);
      return row;
    }
    case "end":
      return el("div", { className: `msg end ${e.ok ? "ok" : "bad"}`, text: e.text });
    case "assistant": {
      const box = el("div", { className: "msg assistant" });
      drawReply(box, withoutPlans(e.text));
      return box;
    }
    default: {
      const extra = extraElement(e, () => redrawEntry(e));
      if (extra) return extra;
      const plain = e as { kind: string; text: string };
      return el("div", { className: `msg ${plain.kind}`, text: plain.text });
    }
  }
}

// An entry of the conversation on screen changed by itself (a proposal answered, say).
function redrawEntry(e: Entry): void {
  const c = convs.active();
  convs.persist(c);
  const at = c ? c.entries.indexOf(e) : -1;
  if (c && at >= 0) drawEntries(c, [at]);
}

// A reply's plan document is shown beside the conversation, not inside the reply.
function withoutPlans(text: string): string {
  return text
    .replace(/<mivo-plan>([\s\S]*?)<\/mivo-plan>/g, (_, plan: string) => `[Plan: ${planTitle(plan.trim())}, shown beside the conversation]`)
    .replace(/<mivo-plan>[\s\S]*$/, "[Writing the plan…]");
}

// The log follows its newest line while the person is at its end. Scrolled back (by the wheel,
// the keys or the scroll bar), it stays where they put it until they scroll to the end again.
let logFollows = true;
const kLogEndSlack = 4;  // px: a fraction of a line short of the end is at the end

function logAtEnd(log: HTMLElement): boolean {
  return log.scrollHeight - log.scrollTop - log.clientHeight <= kLogEndSlack;
}

function watchLogScroll(log: HTMLElement): void {
  // A turn of the wheel upward lets go at once, before its smooth scroll has moved the view.
  log.addEventListener("wheel", (ev) => { if (ev.deltaY < 0 && log.scrollTop > 0) logFollows = false; }, { passive: true });
  log.addEventListener("scroll", () => { logFollows = logAtEnd(log); }, { passive: true });
}

function drawEntries(c: Conversation, changed: number[] | null): void {
  const log = $("log");
  // A conversation drawn whole opens at its end.
  if (changed === null) logFollows = true;
  // What waited for the next frame is drawn now, with these.
  if (soon?.c === c) {
    if (changed !== null) changed = [...soon.changed, ...changed];
    soon.changed.clear();
  }
  if (changed === null) {
    log.textContent = "";
    for (const e of c.entries) log.appendChild(entryElement(e));
  } else {
    for (const i of [...new Set(changed)].sort((a, b) => a - b)) {
      const e = c.entries[i];
      if (!e) continue;
      const old = log.children[i];
      // A reply growing: only its last lines are drawn again.
      if (e.kind === "assistant" && old instanceof HTMLElement && old.matches(".msg.assistant")) {
        drawReply(old, withoutPlans(e.text));
        continue;
      }
      const fresh = entryElement(e);
      if (old) {
        if (old instanceof HTMLDetailsElement && fresh instanceof HTMLDetailsElement)
          fresh.open = old.open || (fresh.dataset.live === "1" && old.dataset.live !== "1");
        old.replaceWith(fresh);
      } else {
        log.appendChild(fresh);
      }
    }
  }
  if (logFollows) log.scrollTop = log.scrollHeight;
}

// The list is brought up to date in place: an item replaced under the pointer leaves WebKit's
// tooltip of it on screen, an empty box, until the pointer moves.
function drawList(): void {
  const list = $("conversations");
  const current = convs.active();
  const shown = convs.listed();
  const items = new Map<string, HTMLLIElement>();
  for (const item of [...list.children]) {
    const id = (item as HTMLElement).dataset.id;
    if (item instanceof HTMLLIElement && id && shown.some((c) => c.id === id)) items.set(id, item);
    else item.remove();
  }
  shown.forEach((c, i) => {
    const item = items.get(c.id) ?? listItem(c);
    // An item being renamed is the rename's box until the rename ends.
    if (!item.dataset.renaming) updateItem(item, c, c === current);
    if (list.children[i] !== item) list.insertBefore(item, list.children[i] ?? null);
  });
}

function listItem(c: Conversation): HTMLLIElement {
  const item = el("li");
  item.dataset.id = c.id;
  const open = el("button", { className: "conv-open" });
  open.type = "button";
  open.addEventListener("click", () => switchTo(c.id));
  const rename = button("✎", () => { const now = convs.find(c.id); if (now) startRename(item, now); });
  rename.className = "conv-rename";
  rename.title = "Rename";
  const remove = button("✕", () => void removeConversation(c.id));
  remove.className = "conv-delete";
  item.append(open, el("span", { className: "running-dot" }), rename, remove);
  return item;
}

// Sets what differs only, so that an unchanged item is left alone.
function updateItem(item: HTMLLIElement, c: Conversation, active: boolean): void {
  const set = <T extends HTMLElement>(node: T | null, change: (n: T) => void) => { if (node) change(node); };
  const text = (n: HTMLElement, value: string) => { if (n.textContent !== value) n.textContent = value; };
  const attr = (n: HTMLElement, name: string, value: string) => { if (n.getAttribute(name) !== value) n.setAttribute(name, value); };
  item.classList.toggle("active", active);
  set(item.querySelector<HTMLButtonElement>(".conv-open"), (n) => { text(n, c.title); attr(n, "title", c.title); });
  set(item.querySelector<HTMLElement>(".running-dot"), (n) => text(n, c.run ? "●" : ""));
  set(item.querySelector<HTMLButtonElement>(".conv-rename"), (n) => attr(n, "aria-label", `Rename ${c.title}`));
  set(item.querySelector<HTMLButtonElement>(".conv-delete"), (n) => {
    attr(n, "title", c.run ? "A running conversation cannot be deleted" : "Delete");
    attr(n, "aria-label", `Delete ${c.title}`);
    if (n.disabled !== (c.run !== null)) n.disabled = c.run !== null;
  });
}

function startRename(item: HTMLElement, c: Conversation): void {
  const input = el("input", { className: "conv-title" });
  input.value = c.title;
  let done = false;
  const finish = (keep: boolean) => {
    if (done) return;
    done = true;
    if (keep) convs.rename(c.id, input.value);
    box.remove();
    drawList();
    drawHead();
  };
  input.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter") { ev.preventDefault(); finish(true); }
    if (ev.key === "Escape") finish(false);
  });
  input.addEventListener("blur", () => finish(true));
  // The box stands in for the item until the rename ends; drawList then puts a fresh item back.
  const box = el("li");
  box.dataset.id = c.id;
  box.dataset.renaming = "1";
  box.append(input);
  item.replaceWith(box);
  input.focus();
  input.select();
}

function drawHead(): void {
  const c = convs.active();
  $("chat-title").textContent = c ? c.title : "";
  const untrusted = store.state.folder !== "" && store.state.trusted === false;
  $("trust-note").textContent = untrusted ? "This folder is not trusted: runs here are read-only." : "";
  $("trust-note").hidden = !untrusted;
}

// The approvals and questions the active conversation's run waits on.
function drawPending(): void {
  const box = $("pending");
  box.textContent = "";
  const run = convs.active()?.run;
  if (!run) return;
  for (const p of run.pending) {
    const card = pendingCard(run.runId, p, answered(run.runId, p.id));
    card.dataset.runId = run.runId;  // a call id is the run's own: the card is this run's call
    box.appendChild(card);
  }
  // The cards take room from the log: its newest rows stay in sight above them, the row of the
  // call a card asks about too (drawn after the cards when both come with one event).
  const log = $("log");
  if (!logFollows) return;
  log.scrollTop = log.scrollHeight;
  requestAnimationFrame(() => { if (logFollows) log.scrollTop = log.scrollHeight; });
}

function formatElapsed(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  return s < 60 ? `${s} s` : `${Math.floor(s / 60)} min ${s % 60} s`;
}

function drawRunState(): void {
  const run = convs.active()?.run ?? null;
  $<HTMLButtonElement>("send").disabled = run !== null;
  $<HTMLButtonElement>("cancel").disabled = run === null;
  // Compact is offered only where a compaction would have something to summarise.
  const active = convs.active();
  const more = run === null && active ? compactable(active.history) : false;
  const compactButton = $<HTMLButtonElement>("chat-compact");
  compactButton.disabled = !more;
  compactButton.title = more || run !== null || !active?.history.length ? kCompactTitle : kTooShort;
  $<HTMLButtonElement>("chat-plan-run").disabled = run !== null;
  const state = $("run-state");
  if (!run) {
    state.textContent = "";
    state.hidden = true;
    return;
  }
  const parts = ["Running", formatElapsed(Date.now() - run.startedAt)];
  if (run.turns) parts.push(`${run.turns} ${run.turns === 1 ? "turn" : "turns"}`);
  if (run.tokens) parts.push(`${run.tokens.toLocaleString("en")} tokens`);
  if (run.pending.length) parts.push("waiting for you");
  state.textContent = parts.join(" · ");
  state.hidden = false;
}

// ---- the conversation's plan ----

// The version of each conversation's plan on screen, when it is not the newest.
const planShown = new Map<string, number>();

function shownPlan(c: Conversation | undefined): PlanVersion | undefined {
  const plans = c?.plans ?? [];
  const at = planShown.get(c?.id ?? "") ?? plans.length - 1;
  return plans[Math.min(Math.max(at, 0), plans.length - 1)];
}

function drawPlan(): void {
  const c = convs.active();
  const plans = c?.plans ?? [];
  $("chat-plan").hidden = plans.length === 0;
  const shown = shownPlan(c);
  const versions = $<HTMLSelectElement>("chat-plan-version");
  versions.replaceChildren(...plans.map((p, i) => {
    const option = el("option", { text: `Version ${i + 1} of ${plans.length}: ${p.title}` });
    option.value = String(i);
    return option;
  }));
  if (shown) versions.value = String(plans.indexOf(shown));
  $("chat-plan-text").textContent = shown?.markdown ?? "";
}

// The plan on screen, carried out: a run in agent mode that is given the plan as accepted.
async function runPlan(): Promise<void> {
  const c = convs.active();
  const plan = shownPlan(c);
  if (!c || !plan || c.run) return;
  // What follows the plan's run goes on in agent mode too: a plan run cannot change the project.
  $<HTMLSelectElement>("mode").value = "agent";
  await startRun(`Run the plan "${plan.title}".`, { mode: "agent", planContext: { planId: plan.id, stepId: "1", summary: plan.markdown } });
}

async function savePlan(): Promise<void> {
  const c = convs.active();
  const plan = shownPlan(c);
  if (!c || !plan) return;
  try {
    const saved = await invoke<string>("plan_save", { conversationId: c.id, title: plan.title, markdown: plan.markdown });
    status(`Plan saved to ${saved}.`);
  } catch (e) {
    status(`The plan was not saved: ${errorText(e)}`);
  }
}

// ---- the linked Chrome's activity, by conversation ----

interface ChromeActivity {
  conversationId: string;
  deviceId: string;
  runId: string;
  status: string;
  url: string | null;
}

const chromeActivity = new Map<string, ChromeActivity>();

function drawChrome(): void {
  const c = convs.active();
  const a = c ? chromeActivity.get(c.id) : undefined;
  const line = $("chat-chrome");
  line.hidden = !a;
  line.textContent = a ? `Chrome on ${a.deviceId}: ${a.status}${a.url ? ` — ${a.url}` : ""}` : "";
}

// The composer, with a draft of its own for each conversation.
let composer: Composer | null = null;

function drawAll(): void {
  const c = convs.active();
  composer?.follow();
  drawList();
  drawHead();
  drawChrome();
  if (c) drawEntries(c, null);
  else $("log").textContent = "";
  drawPending();
  drawPlan();
  drawRunState();
  drawControls();
  drawQueued();
}

// ---- cards ----

// The answer was sent (or refused, with the reason noted): the card goes.
function answered(runId: string, id: string): (error: string | null) => void {
  return (error) => {
    if (error) note(error, "error");
    dropPending(runId, id);
  };
}

function dropPending(runId: string, id: string): void {
  const c = convs.conversations().find((x) => x.run?.runId === runId);
  if (c?.run && settle(c.run.pending, id)) {
    convs.persist(c);
    if (c === convs.active()) { drawPending(); drawRunState(); }
  }
}

// ---- runs ----

function note(text: string, kind: "note" | "error" = "note"): void {
  const c = convs.active();
  if (!c) return;
  c.entries.push({ kind, text });
  convs.persist(c);
  drawEntries(c, [c.entries.length - 1]);
}

// How a run differs from what the composer says: Run plan runs in agent mode with the plan.
interface RunWith {
  mode?: string;
  planContext?: { planId: string; stepId: string; summary: string };
  fields?: Record<string, unknown>;  // a slash command or skill the message invoked
}

function runRequest(c: Conversation, runId: string, prompt: string, extra: RunWith = {}): Record<string, unknown> {
  const m = store.state.model;
  const request: Record<string, unknown> = {
    runId,
    conversationId: c.id,
    mode: extra.mode ?? $<HTMLSelectElement>("mode").value,
    prompt,
    model: { provider: m.road === "ollama" ? "ollama" : m.provider, model: m.model, temperature: 0 },
    engine: m.engine,
    permissions: { approvalLevel: m.level, sessionAllowCommonShell: m.commands !== "ask" },
    allowUserQuestions: true,
    enableSubagents: helpersOn(),
    history: c.history,
    ...runFields(),
    progressNotes: c.notes ?? [],
  };
  if (c.livePlan?.length) request.livePlan = c.livePlan;
  if (extra.planContext) request.planContext = extra.planContext;
  if (extra.fields) Object.assign(request, extra.fields);
  if (store.state.folder) request.workspaceRoot = store.state.folder;
  if (m.road === "ollama") {
    request.localRuntime = { baseUrl: m.ollama, numCtx: kLocalWindow, maxOutputTokens: 4096, maxTurns: 25 };
  } else if (m.gateway) {
    request.proxyBaseUrl = m.gateway;
  }
  return request;
}

// The engine and the model a run uses, the program's default when the Model setting is empty:
// "Claude Agent · claude-sonnet-4-6".
async function runLine(m: ModelSettings): Promise<string> {
  const engine = m.engine === "quarle" ? "Vask" : engineNames[m.engine];
  let model = m.model.trim();
  if (!model && m.road !== "ollama") {
    try { model = await invoke<string>("model_default", { engine: m.engine, provider: m.provider }); } catch { /* the engine alone */ }
  }
  return model ? `${engine} · ${model}` : engine;
}

// Every run but a chat works on the project: with no folder chosen it is refused before it
// starts, in the header's words for the other actions that need one (a background agent's
// start is refused by the program, in its own words).
function mayRunHere(mode: string): boolean {
  if (store.state.folder || mode === "chat") return true;
  status("Choose a project folder first.");
  return false;
}

// A refused start gives the text back to the composer (`typed`: it came from there, or it was
// queued during the run before, and goes back ahead of what was typed since).
async function startRun(prompt: string, extra: RunWith = {}, typed: boolean | "queued" = false): Promise<void> {
  await convs.loaded;
  const c = convs.forRequest();
  const refused = () => {
    if (typed === "queued") composer?.putBack(c.id, prompt);
    else if (typed) composer?.refused(c.id, prompt);
  };
  if (c.run) { refused(); return; }
  // "/name …" runs a slash command or a skill by that name when there is one.
  let sent = prompt;
  // A "/name" that names none is sent as typed, and the conversation says so.
  let unknown: string | null = null;
  if (!extra.planContext) {
    try {
      const invoked = await invocationOf(prompt);
      if (invoked && "error" in invoked) { note(invoked.error, "error"); refused(); return; }
      if (invoked) { sent = invoked.prompt; extra = { ...extra, fields: invoked.fields }; }
      const slash = invoked ? null : slashOf(prompt);
      if (slash) unknown = `There is no slash command or skill named /${slash.name}, so the message went to the model as typed.`;
    } catch (e) {
      note(`${prompt.split(/\s/)[0]} was not run: ${errorText(e)}`, "error");
      refused();
      return;
    }
  }
  if (!mayRunHere(extra.mode ?? $<HTMLSelectElement>("mode").value)) { refused(); return; }
  const line = await runLine(store.state.model);
  if (c.run) { refused(); return; }
  if (c.entries.length === 0 && c.title === "New conversation") c.title = convs.titleFor(prompt);
  const runId = crypto.randomUUID();
  const request = runRequest(c, runId, sent, extra);
  c.entries.push({ kind: "user", text: prompt }, { kind: "note", text: line });
  if (unknown) c.entries.push({ kind: "note", text: unknown });
  if (store.state.folder && store.state.trusted === false)
    c.entries.push({ kind: "note", text: "This folder is not trusted, so this run is read-only: tools that change files or run commands are left out." });
  c.run = { runId, lastSeq: 0, prompt, answer: "", startedAt: Date.now(), tokens: null, summary: null, limit: null, pending: [],
            mode: String(request.mode), textAt: null, level: store.state.model.level };
  convs.persist(c);
  drawAll();
  try {
    await invoke("run_start", { request, ...runBrowserArgs() });
  } catch (e) {
    c.run = null;
    c.entries.push({ kind: "end", text: `Failed: ${errorText(e)}`, ok: false });
    convs.persist(c);
    if (c === convs.active()) drawAll();
    refused();
  }
}

// The request goes on as a background agent of its own, in its own conversation and without
// this one's turns (a Stop of it then ends only its run); the Background agents view follows
// it, and this conversation notes that it started.
async function startBackground(prompt: string, limits?: RunLimits, typed = false): Promise<void> {
  await convs.loaded;
  const c = convs.forRequest();
  const request = runRequest(c, crypto.randomUUID(), prompt);
  request.conversationId = crypto.randomUUID();
  request.history = [];
  if (limits) request.limits = limits;
  let entry: Entry;
  try {
    const agent = await invoke<{ title: string }>("run_start", { request, background: true });
    entry = { kind: "note", text: `Started in the background: ${agent.title}. Follow it in Background agents.` };
  } catch (e) {
    entry = { kind: "error", text: `Not started in the background: ${errorText(e)}` };
    if (typed) composer?.refused(c.id, prompt);
  }
  c.entries.push(entry);
  convs.persist(c);
  if (c === convs.active()) drawEntries(c, [c.entries.length - 1]);
}

// A process a finished run left running has ended: its row in the conversation says so.
function processEnded(e: RunEvent): void {
  for (const c of convs.conversations()) {
    const at = processAfterRun(c, e);
    if (at < 0) continue;
    convs.persist(c);
    if (c === convs.active()) drawEntries(c, [at]);
  }
}

// What a run's events changed on screen, drawn at the next frame: the program hands events
// over in batches, and a command printing a hundred thousand lines sends thousands of pieces of
// output, so each row is drawn once per frame however many pieces it got, and the page stays
// free for the keys typed meanwhile. An end, a card or a plan is drawn at once.
interface Soon { c: Conversation; changed: Set<number>; pending: boolean; plan: boolean; context: boolean }
let soon: Soon | null = null;
let frame = 0;
let frameTimer: number | undefined;

function drawSoon(c: Conversation, changed: number[], pending: boolean, plan: boolean, context: boolean): void {
  if (soon && soon.c !== c) drawNow();
  soon ??= { c, changed: new Set(), pending: false, plan: false, context: false };
  for (const i of changed) soon.changed.add(i);
  soon.pending ||= pending;
  soon.plan ||= plan;
  soon.context ||= context;
  if (frame) return;
  frame = requestAnimationFrame(drawNow);
  // A window out of sight draws no frames: what changed is drawn all the same.
  frameTimer = window.setTimeout(drawNow, 250);
}

function drawNow(): void {
  if (frame) cancelAnimationFrame(frame);
  window.clearTimeout(frameTimer);
  frame = 0;
  const s = soon;
  soon = null;
  // Another conversation came on screen meanwhile: it was drawn whole.
  if (!s || s.c !== convs.active()) return;
  drawEntries(s.c, [...s.changed]);
  if (s.pending) drawPending();
  if (s.plan) drawPlan();
  drawRunState();
  // The meter and the run's controls change with their own events, not with every delta.
  if (s.context) drawControls();
}

function onEvent(e: RunEvent): void {
  const runId = e.payload?.run_id;
  const c = convs.conversations().find((x) => x.run !== null && x.run.runId === runId);
  if (!c) { processEnded(e); return; }
  const applied = apply(c, e);
  // Once what the end changed is drawn, a message queued during the run goes on.
  if (applied.ended) queueMicrotask(() => runEnded(c));
  if (applied.plan) planShown.delete(c.id);  // a new version comes on screen
  if (applied.changed.length === 0 && !applied.pending && !applied.ended && !applied.plan && !applied.context &&
      e.type !== "cost_update") return;
  convs.persist(c, applied.ended || applied.pending);
  if (c !== convs.active()) {
    if (applied.ended) drawList();
    return;
  }
  drawSoon(c, applied.changed, applied.pending || applied.ended, applied.plan || applied.ended, !!applied.context || applied.ended);
  if (!applied.ended && !applied.pending && !applied.plan) return;
  drawNow();
  if (applied.ended) { drawList(); void refreshPreview(); }
}

// The runs `following` were following, caught up with the program's journal: what the page
// did not hear is applied, and a run that is over without an end the page heard says how it
// stands (`over`: the words for one that finished).
async function catchUp(following: Conversation[], over = "The run ended while the window was away."): Promise<void> {
  if (following.length === 0) return;
  try {
    const runs = await invoke<AttachedRun[]>("run_attach", {
      runs: following.map((c) => ({ runId: c.run!.runId, afterSeq: c.run!.lastSeq })),
    });
    following.forEach((c, i) => {
      const run = runs[i];
      for (const event of run?.events ?? []) onEvent(event);
      if (!c.run || run?.state === "running") return;
      // Over without an end the page heard: say how it stands.
      const text = !run || !run.known ? "This run is no longer known to the program."
                 : run.state === "interrupted" ? "Interrupted: the program stopped during this run."
                 : over;
      interrupted(c, text);
      giveBack(c, "The run ended while the window was away, so the message queued for the next run is back in the composer.");
      convs.persist(c);
    });
    drawAll();
  } catch (e) {
    store.set({ status: errorText(e) });
  }
}

// After a reload or a restart: catch up with every run a conversation was following.
function reattach(): Promise<void> {
  return catchUp(convs.conversations().filter((c) => c.run !== null));
}

// Whether the run `c` follows still goes, as the program knows it: the page may not have heard
// its end yet (a Cancel or a message typed just after it ended).
async function stillRuns(c: Conversation): Promise<boolean> {
  if (!c.run) return false;
  await catchUp([c], "The run had already finished.");
  return c.run !== null;
}

// ---- conversations ----

function switchTo(id: string): void {
  convs.setActive(id);
  drawAll();
  void refreshPreview();
}

// A link names a conversation: shown when it is the open folder's, else said where it is.
function openNamed(id: string): void {
  const c = convs.find(id);
  if (!c) return;
  if (convs.belongsTo(c, store.state.folder)) { switchTo(id); return; }
  store.set({ status: c.folder
    ? `That conversation belongs to ${c.folder}: choose that folder to see and continue it.`
    : "That conversation belongs to no project folder: empty the folder field to see and continue it." });
}

// Deleting cannot be undone: the conversation is named and the user asked first.
async function removeConversation(id: string): Promise<void> {
  const c = convs.find(id);
  if (!c || c.run) return;
  const sure = await confirmAction("Delete conversation",
    `Delete the conversation "${c.title}"? Its messages are removed from this computer and cannot be brought back.`, "Delete");
  if (!sure || !convs.find(id) || c.run) return;
  convs.remove(id);
  if (!convs.active()) convs.create();
  drawAll();
  composer?.forget(id);
}

// Whether a compaction has anything to summarise, counted as the program counts: the messages
// it reads (blank ones left out, from the person's first), of which it keeps the last ten, or
// fewer, down to the last exchange, while those would take the window to its threshold. Each
// message takes a token for every four bytes of its text.
function compactable(history: HistoryMessage[]): boolean {
  const sizes: number[] = [];
  let lastUser = -1;
  for (const m of history) {
    if (!m.content.trim() || (sizes.length === 0 && m.role !== "user")) continue;
    if (m.role === "user") lastUser = sizes.length;
    sizes.push(Math.floor(new TextEncoder().encode(m.content).length / 4));
  }
  const n = sizes.length;
  const most = Math.min(kKeptMessages, n);
  const fields = runFields();
  const configured = typeof fields.contextWindow === "number" && fields.contextWindow > 0 ? fields.contextWindow : 0;
  const window = configured || (store.state.model.road === "ollama" ? kLocalWindow : 200000);
  const pct = Math.min(95, Math.max(50, Number(fields.autoCompactThresholdPct) || 0));
  const budget = Math.floor((window * pct) / 100);
  let keep = lastUser < 0 ? n : n - lastUser;
  if (keep < most) {
    let tail = 0;
    for (let i = n - 1; i >= n - keep; i--) tail += sizes[i] ?? 0;
    // One more kept while the kept ones with it stay below the threshold.
    while (keep < most && tail + (sizes[n - 1 - keep] ?? 0) < budget) tail += sizes[n - 1 - keep++] ?? 0;
  } else {
    keep = most;
  }
  return n > keep;
}

async function compact(): Promise<void> {
  const c = convs.active();
  if (!c || c.run) return;
  if (!compactable(c.history)) { note(kTooShort); return; }
  const m = store.state.model;
  const request: Record<string, unknown> = {
    conversationId: c.id, provider: m.road === "ollama" ? "ollama" : m.provider, model: m.model, history: c.history,
    progressNotes: c.notes ?? [],
  };
  if (c.livePlan?.length) request.livePlan = c.livePlan;
  const fields = runFields();
  if (fields.contextWindow !== undefined) request.contextWindow = fields.contextWindow;
  if (fields.compressionRatio !== undefined) request.compressionRatio = fields.compressionRatio;
  request.autoCompactThresholdPct = fields.autoCompactThresholdPct;
  if (m.road === "ollama") request.localRuntime = { baseUrl: m.ollama, numCtx: kLocalWindow, maxOutputTokens: 4096, maxTurns: 25 };
  else if (m.gateway) request.proxyBaseUrl = m.gateway;
  $<HTMLButtonElement>("chat-compact").disabled = true;
  const sent = c.history.length;
  try {
    const r = await invoke<{ summary: string; kept_messages: HistoryMessage[]; tokens_freed: number; method: string }>(
      "compact_session", { request });
    // The summary comes wrapped as the conversation's summary; it stands first, as a user turn.
    c.history = [...(r.summary ? [{ role: "user" as const, content: r.summary }] : []), ...r.kept_messages];
    // A snip is what is left when the summary request failed: the older messages are gone
    // unsummarised, and the note counts them.
    const dropped = Math.max(0, sent - r.kept_messages.length);
    const which = dropped === 1 ? "the oldest message of the context was" : `the ${dropped} oldest messages of the context were`;
    if (r.method === "summary") note(`Conversation compacted (summarised): ${r.tokens_freed} tokens freed.`);
    else note(`The summary could not be made (the model request failed), so ${which} dropped without one: ${r.tokens_freed} tokens freed.`, "error");
  } catch (e) {
    // The program counts as the page does; should it ever find nothing to summarise, the same
    // plain words say so.
    const text = errorText(e);
    if (text.includes("not enough conversation to compact yet")) note(kTooShort);
    else note(`Compaction failed: ${text}`, "error");
  }
  drawRunState();
  drawControls();
}

export const view: View = {
  id: "chat",
  title: "Chat",
  order: 10,
  mount(root) {
    root.innerHTML = `
      <div class="chat-list">
        <button id="chat-new" type="button">New conversation</button>
        <ul id="conversations"></ul>
      </div>
      <div class="chat-main">
        <div class="chat-head">
          <strong id="chat-title"></strong>
          <span id="trust-note" class="warn" hidden></span>
          <span id="chat-chrome" class="muted" hidden></span>
          <button id="chat-compact" type="button" title="${kCompactTitle}">Compact</button>
        </div>
        <div id="log" aria-live="polite"></div>
        <div id="pending"></div>
        <form id="composer">
          <textarea id="prompt" rows="3" placeholder="Ask the agent to do something in the project (Enter sends, Shift+Enter starts a new line, / runs a command or skill)"></textarea>
          <ul id="chat-slash" class="chat-slash" role="listbox" aria-label="Slash commands and skills" hidden></ul>
          <div class="row" id="chat-mode-row">
            <select id="mode"><option value="agent">Agent</option><option value="plan">Plan</option><option value="ask">Ask</option><option value="chat">Chat</option></select>
            <button id="send" type="submit">Run</button>
            <button id="chat-background" type="button" title="Run this request as a background agent, listed in Background agents">Run in background</button>
            <button id="cancel" type="button" disabled>Cancel</button>
            <span id="run-state" class="muted" hidden></span>
          </div>
        </form>
      </div>
      <aside id="chat-plan" class="chat-plan" hidden>
        <div class="row"><strong>Plan</strong><select id="chat-plan-version" aria-label="Plan version"></select></div>
        <pre id="chat-plan-text"></pre>
        <div class="row">
          <button id="chat-plan-run" type="button" title="Carry out this plan in Agent mode">Run plan</button>
          <button id="chat-plan-save" type="button" title="Save this plan as a Markdown file">Save</button>
        </div>
      </aside>`;
    watchLogScroll($("log"));
    const prompt = $<HTMLTextAreaElement>("prompt");
    composer = composerDrafts(prompt, () => convs.active()?.id ?? null);
    // Before the composer's own keys: a choice in the list takes the Enter that chose it.
    attachSlashMenu(prompt, $("chat-slash"));
    $("chat-mode-row").insertBefore(composerChoices(), $("send"));
    mountQueue({ composer: () => composer, start: (text) => void startRun(text, {}, "queued"),
                 added: (c, count) => {
                   convs.persist(c);
                   if (c === convs.active()) drawEntries(c, Array.from({ length: count }, (_, i) => c.entries.length - count + i));
                 } }, prompt);
    mountRunControls({ active: convs.active, request: (c, text) => runRequest(c, crypto.randomUUID(), text), note,
                       add: (...entries) => {
                         const c = convs.active();
                         if (!c) return;
                         c.entries.push(...entries);
                         convs.persist(c);
                         drawEntries(c, entries.map((_, i) => c.entries.length - entries.length + i));
                       } });
    $("composer").addEventListener("submit", (ev) => {
      ev.preventDefault();
      const text = prompt.value.trim();
      if (!text) return;
      composer?.sent();
      // While a run goes, a message waits for its end and goes as the next run; once it has
      // ended, the message starts the next run.
      const c = convs.active();
      if (!c?.run) { void startRun(text, {}, true); return; }
      void stillRuns(c).then((going) => { if (going && c.run) queue(c, text); else void startRun(text, {}, true); });
    });
    $("composer").append(limitsRow());
    $("chat-background").addEventListener("click", () => {
      const text = prompt.value.trim();
      if (!text) return;
      const limits = readLimits();
      if ("error" in limits) {
        status(limits.error);  // the request stays in the composer
        return;
      }
      composer?.sent();
      void startBackground(text, limits.limits, true);
    });
    prompt.addEventListener("keydown", (ev) => {
      if (ev.key !== "Enter" || ev.shiftKey || ev.ctrlKey || ev.altKey || ev.metaKey || ev.isComposing) return;
      ev.preventDefault();
      $<HTMLFormElement>("composer").requestSubmit();
    });
    $("cancel").addEventListener("click", async () => {
      const c = convs.active();
      if (!c?.run) return;
      giveBack(c, "The run was cancelled, so the message queued for the next run is back in the composer.");
      try {
        await invoke("run_cancel", { conversationId: c.id });
      } catch (e) {
        // The run ended before the Cancel reached it: the page catches up with its end.
        if (!(await stillRuns(c))) return;
        note(errorText(e), "error");
      }
    });
    $("chat-new").addEventListener("click", () => { convs.create(); drawAll(); prompt.focus(); });
    $("chat-compact").addEventListener("click", () => void compact());
    $("chat-plan-version").addEventListener("change", () => {
      const c = convs.active();
      if (c) planShown.set(c.id, Number($<HTMLSelectElement>("chat-plan-version").value));
      drawPlan();
    });
    $("chat-plan-run").addEventListener("click", () => void runPlan());
    $("chat-plan-save").addEventListener("click", () => void savePlan());
    store.on("trusted", drawHead);
    // Another folder: its own conversations, and the one last shown there.
    store.on("folder", () => { void convs.loaded.then(() => { convs.showFolder(); drawAll(); void refreshPreview(); }); });
    store.listen("conversation:open", openNamed);  // a link named it
    listen<RunEvent>("agent://app", onEvent);
    listen<ChromeActivity>("browser://activity", (a) => {
      chromeActivity.set(a.conversationId, a);
      drawChrome();
    });
    window.setInterval(() => { if (convs.active()?.run) drawRunState(); }, 1000);
    drawAll();
    // The conversations come from the program's store: shown once they are here.
    void convs.loaded.then(() => {
      const shown = convs.active();
      if (!shown || !convs.belongsTo(shown, store.state.folder)) convs.showFolder();
      drawAll();
      void refreshPreview();
      void reattach();
    });
    return { startRun, startBackground, conversations: convs };
  },
  // The composer has the keys whenever Chat comes on screen, at a start or a reload too (once
  // the page is drawn: a hidden page takes no focus), unless the person is already in a field.
  shown() {
    setTimeout(() => {
      const at = document.activeElement;
      if (store.state.view === "chat" && (!at || at === document.body || !$("view-chat").contains(at))) $("prompt").focus();
    });
  },
};
