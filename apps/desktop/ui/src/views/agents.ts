// Background agents: each agent the model or the chat's "Run in background" started, with its
// state, cost and tool calls; stop one that runs, forget one that ended, read its events and its
// whole record, and answer what one waits on (an approval or a question, with the same cards as
// Chat, sent to the agent's run). The list is read when the view comes on screen (all agents,
// or the open project's) and then follows "bg-agent://changed" (every record change the program
// reports); an agent's waits follow its run's events on "agent://app", and are read back from
// its events when the page did not hear them (a reload, a notice). The side panel's entry shows
// how many agents wait for the user, on any view.
import "./agents.css";
import { errorText, invoke, listen } from "../bridge";
import { pendingCard, trackPending } from "../chat/cards";
import { outcomeOf } from "../chat/run_events";
import type { Pending, RunEvent } from "../chat/types";
import { confirmAction } from "../dialog";
import { $, button, el } from "../dom";
import { save, saved, status, store } from "../store";
import type { View } from "../view";

interface Limits {
  maxUsdMicros?: number | null;
  maxSteps?: number | null;
  maxSecs?: number | null;
}

interface AgentRecord {
  id: string;
  projectRoot: string;
  conversationId: string;
  runId: string;
  title: string;
  prompt: string;
  context: string | null;
  model: string | null;
  limits: Limits | null;
  state: string;
  origin: string;
  kind: string | null;
  parentRunId: string | null;
  createdAt: number;
  startedAt: number | null;
  finishedAt: number | null;
  costUsdMicros: number;
  steps: number;
  lastNote: string | null;
  error: string | null;
  limitKind: string | null;
  costEstimated: boolean;
}

interface AgentEvents {
  events: { seq: number; type: string; payload: Record<string, unknown> }[];
  truncated: boolean;
}

interface Notice {
  kind: string;
  agentId: string;
  title: string;
  body: string;
}

// The words a state is shown with.
const kStateWords: Record<string, string> = {
  queued: "queued", running: "running", awaiting_approval: "waiting for approval",
  awaiting_input: "waiting for your answer", limit_reached: "stopped at its limit", done: "done", failed: "failed",
  cancelled: "stopped", interrupted: "interrupted",
};
// The words the limit that stopped an agent is shown with.
const kLimitWords: Record<string, string> = {
  cost: "cost", steps: "tool calls", time: "time", tool_rounds: "tool rounds (the run used all of them)",
};
// An agent stopped at a limit, in words that name it.
const kStoppedAt: Record<string, string> = {
  cost: "stopped at its cost limit", steps: "stopped at its tool-call limit", time: "stopped at its time limit",
  tool_rounds: "stopped: it used all its tool rounds",
};
const active = new Set(["queued", "running", "awaiting_approval", "awaiting_input"]);
const waitingStates = new Set(["awaiting_approval", "awaiting_input"]);

const agents = new Map<string, AgentRecord>();
// The state of every agent heard of, whatever the list shows: the side panel's mark.
const states = new Map<string, string>();

// What each agent's run waits on, as far as the page has heard, and the calls it started (an
// approval comes before its call starts). While its events are read back, the events that
// arrive live are held and applied after them.
interface Waits {
  runId: string;
  pending: Pending[];
  started: Set<string>;
  asked: Set<string>;  // the calls that waited for approval, answered or not
  lastSeq: number;
  reading: RunEvent[] | null;
}
const waits = new Map<string, Waits>();
// The cards shown, by agent and call, so that a redraw keeps what was typed or chosen in them.
const cards = new Map<string, HTMLElement>();
// The agent whose record Details shows: it follows the agent's changes.
let details: AgentRecord | null = null;
// The notices of agents that wait for the user, by agent: another agent's notice is shown with
// them, not in their place.
const waitingNotices = new Map<string, string>();

function stateWord(state: string, limit: string | null = null): string {
  if (state === "limit_reached" && limit) return kStoppedAt[limit] ?? `stopped at its ${limit.replace(/_/g, " ")} limit`;
  return kStateWords[state] ?? state.replace(/_/g, " ");
}

// One form for every amount: four decimals, since a run's cost is often a fraction of a cent.
function dollars(micros: number): string {
  return `$${(micros / 1e6).toFixed(4)}`;
}

// An agent's cost; one priced from token counts at list prices says so.
function costText(a: AgentRecord): string {
  return `${dollars(a.costUsdMicros ?? 0)}${a.costEstimated ? " (estimate)" : ""}`;
}

const when = (ms: number | null | undefined): string | null => (typeof ms === "number" ? new Date(ms).toLocaleString() : null);
const calls = (n: number): string => `${n} ${n === 1 ? "tool call" : "tool calls"}`;

function eventLine(e: AgentEvents["events"][number]): string {
  const p = e.payload ?? {};
  const detail = typeof p.text === "string" ? p.text : typeof p.message === "string" ? p.message
    : typeof p.name === "string" ? p.name : "";
  return `${e.seq} ${e.type}${detail ? ": " + detail : ""}`;
}

// The agent whose events are shown: they go when it is forgotten, or when another agent's
// Details come on screen (one agent at a time, so that they are never read as another's).
let eventsOf: string | null = null;

function titleOf(id: string): string {
  return agents.get(id)?.title || (details?.id === id ? details.title : "") || "this agent";
}

async function showEvents(id: string): Promise<void> {
  try {
    const got = await invoke<AgentEvents>("bg_agent_events", { id });
    eventsOf = id;
    if (details && details.id !== id) { details = null; drawDetails(); }
    const lines = got.events.map(eventLine);
    if (got.truncated) lines.unshift("(older events were left out)");
    $("agents-events").textContent = [`Events of ${titleOf(id)}:`, ...(lines.length ? lines : ["No events."])].join("\n");
  } catch (e) { status(errorText(e)); }
}

// What an ended agent's calls came to beyond the count, read once from its events: calls that
// failed or were refused, and calls not run because a limit was reached.
interface Tally { failed: number; refused: number; atLimit: number }
const tallies = new Map<string, Tally | null>();  // null: being read

// `stopped`: the agent stopped at a limit, so a call that the reply wrote (its row opened, or it
// started) and that never ended, or that the stop cancelled, was halted there, not run: every
// call of the reply that crossed the limit counts, however far each got before the stop.
function tallyOf(events: AgentEvents["events"], stopped: boolean): Tally {
  const t: Tally = { failed: 0, refused: 0, atLimit: 0 };
  const open = new Set<string>(), ended = new Set<string>();
  for (const e of events) {
    const call = e.payload?.tool_call_id;
    if ((e.type === "tool_start" || e.type === "tool_input_delta") && typeof call === "string" && !ended.has(call)) open.add(call);
    if (e.type !== "tool_end") continue;
    if (typeof call === "string") { open.delete(call); ended.add(call); }
    const { outcome, reason } = outcomeOf(e.payload?.result);
    if ((reason && /reached its limit/i.test(reason)) || (stopped && outcome === "cancelled")) t.atLimit++;
    else if (outcome === "failed") t.failed++;
    else if (outcome === "refused") t.refused++;
  }
  if (stopped) t.atLimit += open.size;
  return t;
}

async function readTally(id: string, stopped: boolean): Promise<void> {
  if (tallies.has(id)) return;
  tallies.set(id, null);
  try {
    tallies.set(id, tallyOf((await invoke<AgentEvents>("bg_agent_events", { id })).events, stopped));
    render();
  } catch { tallies.delete(id); }
}

function tallyText(id: string): string {
  const t = tallies.get(id);
  if (!t) return "";
  const parts = [t.failed ? `${t.failed} failed` : "", t.refused ? `${t.refused} refused` : ""].filter(Boolean);
  return (parts.length ? ` (${parts.join(", ")})` : "") + (t.atLimit ? `, ${t.atLimit} more not run at the limit` : "");
}

function projectOnly(): string | null {
  return $<HTMLInputElement>("agents-project-only").checked && store.state.folder ? store.state.folder : null;
}

function waitsOf(a: AgentRecord): Waits {
  let w = waits.get(a.id);
  if (!w) {
    w = { runId: a.runId, pending: [], started: new Set(), asked: new Set(), lastSeq: 0, reading: null };
    waits.set(a.id, w);
  }
  return w;
}

function apply(w: Waits, e: RunEvent): boolean {
  if (typeof e.seq === "number") {
    if (e.seq <= w.lastSeq) return false;
    w.lastSeq = e.seq;
  }
  const call = e.payload?.tool_call_id;
  if (e.type === "tool_start" && typeof call === "string") w.started.add(call);
  if (e.type === "approval_required" && typeof call === "string") w.asked.add(call);
  return trackPending(w.pending, e);
}

// Reads the agent's run events back to learn what it waits on now.
async function readWaits(id: string): Promise<void> {
  const w = waits.get(id);
  if (!w || w.reading) return;
  const live: RunEvent[] = [];
  w.reading = live;
  try {
    const got = await invoke<AgentEvents>("bg_agent_events", { id });
    w.pending = [];
    w.started.clear();
    w.asked.clear();
    w.lastSeq = 0;
    for (const e of got.events) apply(w, e);
  } catch (e) {
    status(errorText(e));
  }
  w.reading = null;
  for (const e of live) apply(w, e);
  render();
}

// A record heard (listed or changed): its state for the mark, its waits kept in step.
function heard(a: AgentRecord): void {
  states.set(a.id, a.state);
  if (!waitingStates.has(a.state)) waitingNotices.delete(a.id);
  const w = waitsOf(a);
  if (!active.has(a.state)) { w.pending = []; void readTally(a.id, a.state === "limit_reached"); }
  else if (waitingStates.has(a.state) && w.pending.length === 0) void readWaits(a.id);
  drawMark();
}

function onRunEvent(e: RunEvent): void {
  const runId = e.payload?.run_id;
  for (const w of waits.values()) {
    if (w.runId !== runId) continue;
    if (w.reading) { w.reading.push(e); return; }
    if (apply(w, e)) render();
    return;
  }
}

function drawMark(): void {
  const n = [...states.values()].filter((s) => waitingStates.has(s)).length;
  const mark = $("nav-agents-mark");
  mark.textContent = n ? String(n) : "";
  mark.title = n === 1 ? "A background agent waits for you" : `${n} background agents wait for you`;
  mark.hidden = n === 0;
}

// How many background agents run at once, as the program was last told (its own 5 until then).
let atOnce = 5;

async function refresh(): Promise<void> {
  try {
    const listed = await invoke<AgentRecord[]>("bg_agent_list", { projectRoot: projectOnly() });
    agents.clear();
    for (const a of listed) {
      agents.set(a.id, a);
      heard(a);
    }
    render();
  } catch (e) { status(errorText(e)); }
}

// The agent's tool calls: those its run started, and those that waited for approval and did
// not start (still waiting, or denied): a call denied is still a call the agent made.
function callCount(r: AgentRecord): number {
  const w = waits.get(r.id);
  const approvals = w ? [...w.asked].filter((id) => !w.started.has(id)).length : 0;
  return (r.steps ?? 0) + approvals;
}

// The record in words: every field that has a value, under a label.
function detailLines(r: AgentRecord): string[] {
  const limits = r.limits ?? {};
  const limitParts = [
    typeof limits.maxUsdMicros === "number" ? `cost ${dollars(limits.maxUsdMicros)}` : null,
    typeof limits.maxSteps === "number" ? calls(limits.maxSteps) : null,
    typeof limits.maxSecs === "number" ? `${limits.maxSecs} s` : null,
  ].filter((x): x is string => x !== null);
  const rows: [string, string | null][] = [
    ["Title", r.title || null],
    ["State", stateWord(r.state, r.limitKind)],
    ["Started by", r.origin === "agent" ? "an agent's run" : "you"],
    ["Kind", r.kind],
    ["Project", r.projectRoot],
    ["Model", r.model],
    ["Queued", when(r.createdAt)],
    ["Started", when(r.startedAt)],
    ["Finished", when(r.finishedAt)],
    ["Cost", costText(r)],
    ["Tool calls", `${callCount(r)}${tallyText(r.id)}`],
    ["Limits", limitParts.length ? limitParts.join(", ") : null],
    ["Stopped by its limit", r.limitKind ? kLimitWords[r.limitKind] ?? r.limitKind : null],
    ["Last note", r.lastNote],
    ["Error", r.error],
    ["Request", r.prompt],
    ["Context", r.context],
    ["Agent", r.id],
    ["Conversation", r.conversationId],
    ["Run", r.runId],
    ["Started from run", r.parentRunId],
  ];
  return rows.filter(([, v]) => v !== null && v !== undefined).map(([k, v]) => `${k}: ${v}`);
}

function drawDetails(): void {
  $("agents-details").textContent = details ? detailLines(details).join("\n") : "";
}

async function showDetails(id: string): Promise<void> {
  try {
    details = await invoke<AgentRecord>("bg_agent_get", { id });
    if (eventsOf !== null && eventsOf !== id) { eventsOf = null; $("agents-events").textContent = ""; }
    drawDetails();
  } catch (e) { status(errorText(e)); }
}

async function stop(id: string): Promise<void> {
  try { await invoke("bg_agent_stop", { id }); } catch (e) { status(errorText(e)); }
}

// Forgetting cannot be undone: the person is asked, and told what went.
async function forget(id: string): Promise<void> {
  const title = titleOf(id);
  if (!(await confirmAction(`Forget ${title}?`,
    `${title}: its record and its events (what its tools read and printed) are removed from this computer for good. ` +
    "What it changed in the project stays.", "Forget"))) return;
  try {
    await invoke("bg_agent_forget", { id });
  } catch (e) { status(errorText(e)); return; }
  agents.delete(id);
  states.delete(id);
  waits.delete(id);
  tallies.delete(id);
  waitingNotices.delete(id);
  if (details?.id === id) details = null;
  if (eventsOf === id) { eventsOf = null; $("agents-events").textContent = ""; }
  drawDetails();
  drawMark();
  render();
  status(`Forgot ${title}: its record and its events are removed.`);
}

function cardOf(a: AgentRecord, p: Pending): HTMLElement {
  const key = `${a.id}/${p.id}`;
  let card = cards.get(key);
  if (!card) {
    card = pendingCard(a.runId, p, (error) => {
      if (error) status(error);
      const w = waits.get(a.id);
      const at = w ? w.pending.findIndex((x) => x.id === p.id) : -1;
      if (w && at >= 0) w.pending.splice(at, 1);
      render();
    });
    cards.set(key, card);
  }
  return card;
}

function render(): void {
  const list = $("agents-list");
  list.replaceChildren();
  const sorted = [...agents.values()].sort((a, b) => a.createdAt - b.createdAt || a.id.localeCompare(b.id));
  if (!sorted.length) list.append(el("p", { text: "No background agents." }));
  const shownCards = new Set<string>();
  for (const a of sorted) {
    const item = el("div", { className: "agents-item" });
    item.dataset.agent = a.id;
    const row = el("div", { className: "row" });
    row.append(el("span", { className: "agents-title", text: a.title }),
      el("span", { className: "agents-state", text: stateWord(a.state, a.limitKind) }),
      el("span", { text: `${costText(a)}, ${calls(callCount(a))}${tallyText(a.id)}` }),
      el("span", { className: "muted", text: when(a.createdAt) ?? "" }));
    if (a.error) row.append(el("span", { className: "agents-error", text: a.error }));
    row.append(button("Details", () => void showDetails(a.id)), button("Events", () => void showEvents(a.id)));
    if (active.has(a.state)) row.append(button("Stop", () => void stop(a.id)));
    else row.append(button("Forget", () => void forget(a.id)));
    item.append(row);
    const pending = waits.get(a.id)?.pending ?? [];
    if (pending.length) {
      const box = el("div", { className: "agents-pending" });
      for (const p of pending) {
        box.append(cardOf(a, p));
        shownCards.add(`${a.id}/${p.id}`);
      }
      item.append(box);
    }
    list.append(item);
  }
  for (const key of [...cards.keys()]) if (!shownCards.has(key)) cards.delete(key);
  if (details) drawDetails();
}

export const view: View = {
  id: "agents",
  title: "Background agents",
  order: 40,
  mount(root) {
    root.innerHTML = `<div class="row"><button id="agents-refresh" type="button">Refresh</button>
        <label><input id="agents-project-only" type="checkbox"> This project only</label></div>
      <div id="agents-list"></div>
      <div class="row"><label>Run at once <input id="agents-parallel" type="number" min="1" max="8" value="5"></label>
        <button id="agents-parallel-set" type="button">Set</button></div>
      <pre id="agents-details"></pre>
      <pre id="agents-events"></pre>`;
    const mark = el("span", { className: "nav-mark" });
    mark.id = "nav-agents-mark";
    mark.hidden = true;
    $("nav-agents").append(" ", mark);
    $("agents-refresh").addEventListener("click", () => void refresh());
    // Like the other settings here, the choice is kept across restarts.
    const only = $<HTMLInputElement>("agents-project-only");
    only.checked = saved().bgAgentsProjectOnly === true;
    only.addEventListener("change", () => { save({ bgAgentsProjectOnly: only.checked }); void refresh(); });
    // How many run at once is the person's setting: kept by the page and given to the program
    // again at each start.
    const parallel = $<HTMLInputElement>("agents-parallel");
    const setParallel = async (n: number, said: boolean) => {
      try {
        await invoke("bg_agent_set_max_parallel", { n });
        atOnce = n;
        parallel.value = String(n);
        save({ bgAgentsAtOnce: n });
        if (said) status(`Background agents: ${n} at once.`);
      } catch (e) { status(errorText(e)); }
    };
    // Only what reads as a whole number from 1 to 8 is taken; anything else is refused in words.
    $("agents-parallel-set").addEventListener("click", () => {
      const typed = parallel.value.trim();
      const n = /^\d{1,2}$/.test(typed) ? Number(typed) : NaN;
      if (!(n >= 1 && n <= 8)) {
        status("How many background agents run at once must be a whole number from 1 to 8, in digits only. Nothing was changed.");
        return;
      }
      void setParallel(n, true);
    });
    const kept = saved().bgAgentsAtOnce;
    if (typeof kept === "number" && kept >= 1 && kept <= 8) void setParallel(kept, false);
    listen<AgentRecord>("bg-agent://changed", (record) => {
      heard(record);
      if (details?.id === record.id) {
        details = record;
        drawDetails();
      }
      const only = projectOnly();
      if (only !== null && record.projectRoot.replace(/\/+$/, "") !== only.replace(/\/+$/, "")) return;
      agents.set(record.id, record);
      render();
    });
    listen<RunEvent>("agent://app", onRunEvent);
    // The program's notice about an agent (it needs you, it finished, it hit its limit), also
    // when the window is in front and no desktop notification is shown.
    listen<Notice>("bg-agent://notice", (n) => {
      const text = `${n.title}: ${n.body}`;
      if (n.kind === "needs_you") waitingNotices.set(n.agentId, text);
      else waitingNotices.delete(n.agentId);
      const others = [...waitingNotices].filter(([id]) => id !== n.agentId).map(([, t]) => t);
      status([text, ...others].join(" "));
      if (n.kind === "needs_you" && waits.has(n.agentId)) void readWaits(n.agentId);
    });
    render();
    // Every agent, for the side panel's mark, whichever view is on screen.
    void (async () => {
      try {
        for (const a of await invoke<AgentRecord[]>("bg_agent_list", { projectRoot: null })) heard(a);
      } catch (e) { status(errorText(e)); }
    })();
    return { agents, waits };
  },
  shown() {
    // A number that was refused is not what is in force: the field shows what is.
    $<HTMLInputElement>("agents-parallel").value = String(atOnce);
    void refresh();
  },
};
