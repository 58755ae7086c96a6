// The run events beyond text, tool calls and the end: the model's reasoning (folded), a call's
// arguments as they stream, its output while it runs and the images it returns, the context
// window's use and warnings, compaction under way, turns, helper sub-agents with their steps,
// progress notes, hook outcomes, proposed rules, and the processes a run left running. Each
// becomes part of the conversation's entries (or of the live run) and is drawn here.
import "./run_extras.css";
import { errorText, invoke } from "../bridge";
import { button, el } from "../dom";
import { diskText } from "../project_files";
import { store } from "../store";
import { num, open, push, str, toolIndex } from "./entries";
import type { Applied, ContextCategory, Conversation, Entry, ExtraEntry, Helper, HelperStep, LivePlanStep, LiveRun, ProcessRow,
  RuleProposal, RunEvent, ToolCall } from "./types";

const opt = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);

// A call's streamed output is kept up to this many characters (its newest part): the whole
// output went to the model, the row shows what a person reads.
const kOutputChars = 20_000;
// Images a tool returned, by run and call: kept in memory only, the page's storage is small.
const media = new Map<string, { url: string; caption?: string }[]>();
const mediaKey = (runId: string | undefined, callId: string) => `${runId ?? ""}/${callId}`;

function findEntry<K extends ExtraEntry["kind"]>(c: Conversation, kind: K, match: (e: Extract<ExtraEntry, { kind: K }>) => boolean): number {
  for (let i = c.entries.length - 1; i >= 0; i--) {
    const e = c.entries[i] as ExtraEntry | undefined;
    if (e && e.kind === kind && match(e as Extract<ExtraEntry, { kind: K }>)) return i;
  }
  return -1;
}

const tail = (text: string, most: number) => (text.length > most ? `…${text.slice(text.length - most + 1)}` : text);

// The live plan from an update_plan call's steps, in the form a run is sent.
export function planFrom(args: unknown): LivePlanStep[] | null {
  const steps = args && typeof args === "object" ? (args as { steps?: unknown }).steps : undefined;
  if (!Array.isArray(steps) || steps.length === 0) return null;
  return steps.map((s: unknown, i) => {
    const step = (s && typeof s === "object" ? s : {}) as { step?: unknown; status?: unknown };
    return { id: String(i + 1), title: str(step.step), status: str(step.status) || "pending" };
  });
}

// A call that ended: an update_plan that went through is the conversation's live plan now.
export function afterCall(c: Conversation, call: ToolCall): void {
  if (call.name !== "update_plan" || call.outcome !== "ok") return;
  const plan = planFrom(call.args);
  if (plan) c.livePlan = plan;
}

// The kinds that run_events leaves to this module; whatever changed is added to `out`.
export function applyExtra(c: Conversation, run: LiveRun, e: RunEvent, out: Applied): void {
  const p = e.payload ?? {};
  switch (e.type) {
    case "thinking_delta": {
      const text = str(p.text);
      if (!text) break;
      const at = run.thinkingAt ?? -1;
      const into = c.entries[at];
      // Reasoning goes on in its block until something else is said after it.
      if (into && into.kind === "thinking" && at === c.entries.length - 1) {
        into.text += text;
        out.changed.push(at);
      } else {
        run.thinkingAt = push(c, { kind: "thinking", text }, out.changed);
        run.textAt = null;
      }
      break;
    }
    case "tool_input_delta": {
      const id = str(p.tool_call_id);
      let at = toolIndex(c, run.runId, id);
      if (at < 0 || !open((c.entries[at] as { call: ToolCall }).call)) {
        const call: ToolCall = { id, runId: run.runId, name: str(p.name) || "tool", args: {}, outcome: "running" };
        at = push(c, { kind: "tool", call }, out.changed);
        run.textAt = null;
      }
      const call = (c.entries[at] as { call: ToolCall }).call;
      if (str(p.name) && call.name === "tool") call.name = str(p.name);
      call.streamed = true;
      if (str(p.delta)) call.input = tail((call.input ?? "") + str(p.delta), kOutputChars);
      // Arguments written whole are the call's own before it starts: its row says them.
      const whole = call.input && noArgs(call.args) ? wholeObject(call.input) : null;
      if (whole) call.args = whole;
      out.changed.push(at);
      break;
    }
    case "tool_output_delta": {
      const at = toolIndex(c, run.runId, str(p.tool_call_id));
      if (at < 0) break;
      const call = (c.entries[at] as { call: ToolCall }).call;
      call.output = tail((call.output ?? "") + str(p.text), kOutputChars);
      out.changed.push(at);
      break;
    }
    case "tool_media": {
      const url = str(p.image_data_url);
      const at = toolIndex(c, run.runId, str(p.tool_call_id));
      // Only an image's data goes into the page; a link to elsewhere is not followed.
      if (at < 0 || !/^data:image\/[a-z0-9.+-]+;base64,/i.test(url)) break;
      const call = (c.entries[at] as { call: ToolCall }).call;
      const key = mediaKey(call.runId, call.id);
      const list = media.get(key) ?? [];
      list.push({ url, ...(str(p.caption) ? { caption: str(p.caption) } : {}) });
      media.set(key, list);
      call.images = list.length;
      out.changed.push(at);
      break;
    }
    case "context_usage":
      run.context = {
        used: num(p.used), window: num(p.window), window_estimated: p.window_estimated === true,
        authoritative: p.authoritative === true, autocompact_at: num(p.autocompact_at),
        categories: Array.isArray(p.categories) ? (p.categories as ContextCategory[]) : [],
      };
      out.context = true;
      break;
    case "context_warning": {
      const text = str(p.message) || `The context is at ${num(p.tokens).toLocaleString("en")} of ${num(p.limit).toLocaleString("en")} tokens.`;
      push(c, { kind: "warning", text }, out.changed);
      run.textAt = null;
      break;
    }
    case "compact_start": {
      const why = str(p.reason);
      push(c, { kind: "note", text: `Compacting the context (${num(p.before_tokens).toLocaleString("en")} tokens${why ? `, ${why}` : ""})…` },
           out.changed);
      run.textAt = null;
      break;
    }
    case "turn_complete":
      run.turns = (run.turns ?? 0) + 1;
      out.context = true;
      break;
    case "progress_note": {
      const kind = str(p.kind) || "learned";
      const text = str(p.text);
      if (!text) break;
      push(c, { kind: "progress", noteKind: kind, text }, out.changed);
      // Kept with the conversation and given to every later run of it.
      (c.notes ??= []).push(`${kind}: ${text}`);
      run.textAt = null;
      break;
    }
    case "hook_result": {
      const label = str(p.label) || "A hook";
      const what = str(p.hook_event);
      const message = str(p.message);
      const text = `Hook ${label}${what ? ` (${what})` : ""}: ${str(p.outcome) || "ran"}${message ? ` — ${message}` : ""}`;
      push(c, { kind: "hook", outcome: str(p.outcome), text }, out.changed);
      run.textAt = null;
      break;
    }
    case "rule_proposal": {
      const id = str(p.proposal_id);
      if (!id || !str(p.text) || findEntry(c, "rule", (r) => r.rule.id === id) >= 0) break;
      push(c, { kind: "rule", rule: { id, runId: run.runId, text: str(p.text), target: str(p.target) || ".mivo/rules/learned.md",
                                     state: "proposed" } }, out.changed);
      run.textAt = null;
      break;
    }
    case "subagent_spawned": {
      const helper: Helper = {
        id: str(p.subagent_id), runId: run.runId, role: str(p.role), task: str(p.task), background: p.background === true,
        steps: [], state: "running",
      };
      if (str(p.tool_call_id)) helper.callId = str(p.tool_call_id);
      if (str(p.model)) helper.model = str(p.model);
      // A background helper goes on as a background agent of its own: its row says so.
      if (helper.background) helper.state = "done";
      push(c, { kind: "helper", helper }, out.changed);
      run.textAt = null;
      break;
    }
    case "subagent_step": {
      const at = findEntry(c, "helper", (h) => h.helper.id === str(p.subagent_id));
      if (at < 0) break;
      const helper = (c.entries[at] as { helper: Helper }).helper;
      const step: HelperStep = { id: str(p.step_id), tool: str(p.tool), args: str(p.args_summary), status: str(p.status) };
      if (str(p.result_preview)) step.preview = str(p.result_preview);
      const known = helper.steps.findIndex((s) => s.id === step.id);
      if (known >= 0) helper.steps[known] = step;
      else helper.steps.push(step);
      out.changed.push(at);
      break;
    }
    case "subagent_complete": {
      const id = str(p.subagent_id);
      const at = findEntry(c, "helper", (h) => (id ? h.helper.id === id : h.helper.state === "running"));
      if (at < 0) break;
      const helper = (c.entries[at] as { helper: Helper }).helper;
      helper.state = p.ok === true ? "done" : "failed";
      helper.result = str(p.result);
      if (str(p.reason)) helper.reason = str(p.reason);
      const tokens = opt(p.tokens_used), turns = opt(p.turns), steps = opt(p.steps_total);
      if (tokens !== undefined) helper.tokens = tokens;
      if (turns !== undefined) helper.turns = turns;
      if (steps !== undefined) helper.stepsTotal = steps;
      out.changed.push(at);
      break;
    }
    case "process_started":
    case "process_exited": {
      const id = str(p.process_id);
      let at = findEntry(c, "process", (r) => r.process.id === id);
      if (at < 0) {
        at = push(c, { kind: "process", process: { id, label: str(p.label), status: "", exited: false } }, out.changed);
        run.textAt = null;
      }
      takeProcess((c.entries[at] as { process: ProcessRow }).process, e);
      out.changed.push(at);
      break;
    }
    default:
      break;
  }
}

// What a process_started or process_exited says of the process's row.
function takeProcess(row: ProcessRow, e: RunEvent): void {
  const p = e.payload ?? {};
  row.label = str(p.label) || row.label;
  if (str(p.command)) row.command = str(p.command);
  row.status = str(p.status);
  if (e.type === "process_exited") {
    row.exited = true;
    const code = opt(p.exit_code);
    if (code !== undefined) row.exitCode = code;
    if (str(p.tail)) row.tail = str(p.tail);
  }
}

// A process that ends after the run that started it: its row says so (the index of the row
// changed, or -1 where `c` holds none).
export function processAfterRun(c: Conversation, e: RunEvent): number {
  if (e.type !== "process_exited") return -1;
  const id = str(e.payload?.process_id);
  const at = findEntry(c, "process", (r) => r.process.id === id);
  if (at >= 0) takeProcess((c.entries[at] as { process: ProcessRow }).process, e);
  return at;
}

// The run is over: its helpers that never said how they ended did not finish.
export function settleExtras(c: Conversation, runId: string, changed: number[]): void {
  c.entries.forEach((entry, i) => {
    const e = entry as ExtraEntry;
    if (e.kind === "helper" && e.helper.runId === runId && e.helper.state === "running") {
      e.helper.state = "failed";
      e.helper.reason = "The run ended before this helper finished.";
      changed.push(i);
    }
  });
}

// ---- drawing ----

const kHelperState: Record<Helper["state"], string> = { running: "working", done: "done", failed: "stopped" };

function helperElement(h: Helper, redraw: () => void): HTMLElement {
  const head = el("summary", {},
    el("span", { className: "outcome", text: h.background ? "background" : kHelperState[h.state] }), " ",
    el("span", { text: `Helper${h.role ? ` (${h.role})` : ""}: ${h.task}` }));
  const row = el("details", { className: `msg helper ${h.state}` }, head);
  row.dataset.helperId = h.id;
  row.dataset.state = h.state;
  if (h.callId) row.dataset.parentCall = h.callId;
  // Its steps and answer are seen at once while it works and when it ends.
  row.open = true;
  if (h.background) {
    row.append(el("div", { className: "muted", text: "It goes on as a background agent: follow it in Background agents." }));
    return row;
  }
  if (h.state === "running") {
    const cancel = button("Cancel", () => {
      cancel.disabled = true;
      invoke("helper_cancel", { runId: h.runId, subagentId: h.id }).catch((err: unknown) => {
        cancel.disabled = false;
        h.reason = `Not cancelled: ${errorText(err)}`;
        redraw();
      });
    });
    cancel.className = "helper-cancel";
    head.append(" ", cancel);
  }
  if (h.steps.length) {
    row.append(el("ol", { className: "helper-steps" }, ...h.steps.map((s) =>
      el("li", { text: `${s.tool}${s.args ? ` ${s.args}` : ""} — ${s.status}${s.preview ? `: ${s.preview}` : ""}` }))));
  }
  const figures: string[] = [];
  if (h.stepsTotal !== undefined) figures.push(`${h.stepsTotal} ${h.stepsTotal === 1 ? "step" : "steps"}`);
  if (h.turns !== undefined) figures.push(`${h.turns} ${h.turns === 1 ? "turn" : "turns"}`);
  if (h.tokens !== undefined) figures.push(`${h.tokens.toLocaleString("en")} tokens`);
  if (h.model) figures.push(h.model);
  if (figures.length) row.append(el("div", { className: "muted helper-cost", text: figures.join(" · ") }));
  if (h.reason) row.append(el("div", { className: "reason", text: h.reason }));
  if (h.result) row.append(el("div", { className: "helper-answer", text: h.result }));
  return row;
}

// An accepted rule is added to its file in the project, where every later run reads it.
async function acceptRule(r: RuleProposal): Promise<void> {
  const target = r.target;
  if (!/^[\w.-]+(\/[\w.-]+)*\.md$/.test(target) || target.split("/").includes("..")) throw new Error(`${target} is not a rules file of the project.`);
  // A file not there yet is started by the rule; one that cannot be read whole is left as it is.
  const before = await diskText(target);
  if (before === undefined) throw new Error(`${target} could not be read whole as text, so it was left as it is.`);
  const text = before?.trim() ? `${before.replace(/\s*$/, "")}\n- ${r.text}\n` : `# Learned rules\n\n- ${r.text}\n`;
  await invoke("workspace_write_file", { path: target, content: text });
}

function ruleElement(r: RuleProposal, redraw: () => void): HTMLElement {
  const box = el("div", { className: `msg rule ${r.state}` },
    el("div", { className: "rule-head", text: "The agent proposes a rule for this project:" }),
    el("div", { className: "rule-text", text: r.text }));
  box.dataset.proposalId = r.id;
  box.dataset.state = r.state;
  if (r.state === "proposed") {
    const folder = store.state.folder;
    const accept = button("Add to the project's rules", () => {
      accept.disabled = decline.disabled = true;
      acceptRule(r).then(() => { r.state = "accepted"; delete r.error; }, (err: unknown) => { r.error = `Not added: ${errorText(err)}`; })
        .finally(redraw);
    }, true);
    accept.className = "rule-accept primary";
    accept.disabled = !folder;
    const decline = button("Decline", () => { r.state = "declined"; redraw(); });
    decline.className = "rule-decline";
    box.append(el("div", { className: "muted", text: `Added to ${r.target}, it is read by every later run here.` }),
               el("div", { className: "row" }, accept, decline));
  } else {
    box.append(el("div", { className: "muted", text: r.state === "accepted" ? `Added to ${r.target}.` : "Declined: nothing was saved." }));
  }
  if (r.error) box.append(el("div", { className: "reason", text: r.error }));
  return box;
}

function processElement(p: ProcessRow): HTMLElement {
  const what = `${p.label}${p.command && p.command !== p.label ? ` (${p.command})` : ""}`;
  const state = !p.exited ? "still running" : p.exitCode === undefined ? `ended (${p.status || "no exit code"})` : `ended with exit code ${p.exitCode}`;
  const head = el("summary", {}, el("span", { className: "outcome", text: p.exited ? "ended" : "running" }), " ",
                  el("span", { text: `Process ${what}: ${state}` }));
  const row = el("details", { className: `msg process ${p.exited ? "exited" : "running"}` }, head);
  row.dataset.processId = p.id;
  if (p.tail) row.append(el("div", { className: "label", text: "Its last output" }), el("pre", { className: "command", text: p.tail }));
  return row;
}

const kNoteKind: Record<string, string> = { goal: "Goal", decision: "Decision", learned: "Learned", todo: "To do" };

// An entry of one of this module's kinds on the page; null for any other kind.
export function extraElement(e: Entry, redraw: () => void): HTMLElement | null {
  const x = e as ExtraEntry;
  switch (x.kind) {
    case "thinking": {
      const box = el("details", { className: "msg thinking" }, el("summary", { text: "Reasoning" }), el("div", { text: x.text }));
      return box;
    }
    case "warning":
      return el("div", { className: "msg warning", text: x.text });
    case "steer":
      return el("div", { className: "msg user steer", text: x.text });
    case "progress":
      return el("div", { className: "msg progress", text: `Progress note — ${kNoteKind[x.noteKind] ?? x.noteKind}: ${x.text}` });
    case "hook":
      return el("div", { className: `msg hook ${x.outcome}`, text: x.text });
    case "helper":
      return helperElement(x.helper, redraw);
    case "rule":
      return ruleElement(x.rule, redraw);
    case "process":
      return processElement(x.process);
    default:
      return null;
  }
}

const noArgs = (args: unknown): boolean =>
  args === undefined || (typeof args === "object" && args !== null && Object.keys(args).length === 0);

// The text read as one JSON object, or null while it is not (yet) one.
function wholeObject(text: string): Record<string, unknown> | null {
  if (!text.trimEnd().endsWith("}")) return null;
  try {
    const value: unknown = JSON.parse(text);
    return value !== null && typeof value === "object" && !Array.isArray(value) ? value as Record<string, unknown> : null;
  } catch { return null; }
}

// What a call's row shows beyond its summary: the arguments while the model writes them, the
// output while it runs (and after), and the images it returned.
export function callExtras(call: ToolCall): { live: HTMLElement[]; body: HTMLElement[] } {
  const live: HTMLElement[] = [];
  const body: HTMLElement[] = [];
  const running = call.outcome === "running";
  if (running && call.input && noArgs(call.args))
    live.push(el("pre", { className: "tool-input", text: tail(call.input, 600) }));
  if (call.output) {
    if (running) live.push(el("pre", { className: "tool-live", text: tail(call.output, 2000) }));
    else body.push(el("div", { className: "label", text: "Output" }), el("pre", { className: "tool-output", text: call.output }));
  }
  const images = media.get(mediaKey(call.runId, call.id)) ?? [];
  for (const m of images) {
    const img = el("img", { className: "tool-media" });
    img.src = m.url;
    img.alt = m.caption ?? "An image the tool returned";
    live.push(el("figure", {}, img, ...(m.caption ? [el("figcaption", { text: m.caption })] : [])));
  }
  if (!images.length && call.images) body.push(el("div", { className: "muted", text: "The images this call returned are not kept after the window reloads." }));
  return { live, body };
}
