// What a run's events do to its conversation: text, tool calls with their real outcomes, the
// end as the run reported it, and the history the next run is sent.
import { summaryOf } from "./approval";
import { num, open, push, str, toolIndex } from "./entries";
import { afterCall, applyExtra, settleExtras } from "./run_extras";
import type { Applied, Conversation, HistoryMessage, LiveRun, Pending, RunEvent, ToolCall, ToolOutcome } from "./types";


// A tool call's outcome from its result: the engines report a failed call as {"error": text},
// whose words say whether the person declined it, the mode or the policy refused it (also a
// tool the run does not offer, or a hook's block), the run was cancelled while it waited, or
// it ran and failed. The same refusal reads the same on every engine, with or without the
// built-in engine's "Permission denied:" in front.
export function outcomeOf(result: unknown): { outcome: ToolOutcome; reason?: string } {
  const error = result && typeof result === "object" ? (result as { error?: unknown }).error : undefined;
  if (typeof error !== "string") return { outcome: "ok" };
  const denied = error.startsWith("Permission denied:");
  const text = denied ? error.slice("Permission denied:".length).trim() || error : error;
  if (/^Cancelled:|^the run was cancelled/i.test(text)) return { outcome: "cancelled", reason: text.replace(/^Cancelled:\s*/, "") };
  if (/^\S+ (was blocked|is not offered)/.test(text) || text.startsWith("Unknown tool:") ||
      /^Blocked by (a )?hook:/.test(text) || text.startsWith("Tool not allowed"))
    return { outcome: "refused", reason: text };
  if (denied) return { outcome: "denied", reason: text };
  return { outcome: "failed", reason: error };
}

// A failure's text with the body a model service answered in place of the message it holds:
// "Provider error: {"error": {"message": "Model not found"}}" reads "Provider error: Model not
// found". A body with no message in it stays as it came.
export function readableError(text: string): string {
  const at = text.indexOf("{");
  if (at < 0) return text;
  let body: unknown;
  try { body = JSON.parse(text.slice(at)); } catch { return text; }
  const messageIn = (v: unknown, depth = 0): string => {
    if (typeof v === "string") return v.trim();
    if (!v || typeof v !== "object" || depth > 3) return "";
    const o = v as Record<string, unknown>;
    for (const key of ["message", "error", "detail", "error_description"]) {
      const found = messageIn(o[key], depth + 1);
      if (found) return found;
    }
    return "";
  };
  const message = messageIn(body);
  if (!message) return text;
  const before = text.slice(0, at).trim();
  return before ? `${before} ${message}` : message;
}

// Drops the approval or question of a call; whether there was one.
export function settle(pending: Pending[], id: string): boolean {
  const at = pending.findIndex((x) => x.id === id);
  if (at < 0) return false;
  pending.splice(at, 1);
  return true;
}

// The index of the first of the open calls of this run that end the conversation and were
// announced by their start, not where the reply's stream wrote them (-1: none).
function openTail(c: Conversation, run: LiveRun): number {
  let first = -1;
  for (let i = c.entries.length - 1; i >= 0; i--) {
    const e = c.entries[i];
    if (!e || e.kind !== "tool" || e.call.runId !== run.runId || !open(e.call) || e.call.streamed) break;
    first = i;
  }
  return first;
}

// The call an event is about. A call that starts (or asks first) under the id of one of this
// run's calls that has already ended is a new call of a later reply: it gets a row of its own.
function callOf(c: Conversation, run: LiveRun, p: Record<string, unknown>, changed: number[], starts = false): ToolCall {
  const id = str(p.tool_call_id);
  const at = toolIndex(c, run.runId, id);
  const found = at >= 0 ? (c.entries[at] as { call: ToolCall }).call : null;
  if (found && !(starts && !open(found))) {
    changed.push(at);
    return found;
  }
  const call: ToolCall = { id, runId: run.runId, name: str(p.name) || "tool", args: p.arguments ?? {}, outcome: "running" };
  push(c, { kind: "tool", call }, changed);
  run.textAt = null;
  return call;
}

// A call that starts or asks first; a row opened while the model wrote the call gets the call's
// name and arguments now.
function startCall(c: Conversation, run: LiveRun, p: Record<string, unknown>, changed: number[]): ToolCall {
  const call = callOf(c, run, p, changed, true);
  if (str(p.name)) call.name = str(p.name);
  if (p.arguments !== undefined) call.args = p.arguments;
  return call;
}

// The calls of this run: its rows from its prompt on (rows stored before calls carried their
// run's id count as the live run's).
function runCalls(c: Conversation, run: LiveRun): ToolCall[] {
  return c.entries.slice(runStart(c)).flatMap((e) =>
    (e.kind === "tool" && (e.call.runId === undefined || e.call.runId === run.runId) ? [e.call] : []));
}

function tally(calls: ToolCall[]): string {
  const counts: Partial<Record<ToolOutcome, number>> = {};
  for (const call of calls) counts[call.outcome] = (counts[call.outcome] ?? 0) + 1;
  const parts: string[] = [];
  for (const k of ["denied", "refused", "failed", "cancelled", "interrupted"] as const) {
    const n = counts[k] ?? 0;
    if (n) parts.push(`${n} ${n === 1 ? "call" : "calls"} ${k}`);
  }
  return parts.join(", ");
}

function endText(reason: string, limit: string | null): { text: string; ok: boolean } {
  switch (reason) {
    case "stop": return { text: "Finished.", ok: true };
    case "length": return { text: "Stopped: the model reached its output limit.", ok: false };
    case "max_rounds": return { text: "Stopped: the run used all its tool rounds.", ok: false };
    case "limit_reached": return { text: `Stopped: the run reached its ${limit ?? "set"} limit.`, ok: false };
    default: return { text: `Ended (${reason || "no reason given"}).`, ok: false };
  }
}

// What the next run is told of this turn's tool calls: each call one line, then what it gave
// back cut to a bound, so that a later run, and the summary of a compaction, knows what the
// calls found as well as what they did.
const kAccountChars = 160;
const kResultBytes = 2000;

const oneLine = (text: string, most: number): string => {
  const flat = text.replace(/\s+/g, " ").trim();
  return flat.length > most ? `${flat.slice(0, most - 1)}…` : flat;
};

function exitCodeOf(result: unknown): number | null {
  const code = result && typeof result === "object" ? (result as { exit_code?: unknown }).exit_code : undefined;
  return typeof code === "number" && Number.isFinite(code) ? code : null;
}

// `text` cut to `most` bytes of UTF-8 on a character boundary, saying how many bytes were left out.
function boundedBytes(text: string, most: number): string {
  const total = new TextEncoder().encode(text).length;
  if (total <= most) return text;
  let bytes = 0;
  let end = 0;
  for (const ch of text) {
    const point = ch.codePointAt(0) ?? 0;
    const size = point < 0x80 ? 1 : point < 0x800 ? 2 : point < 0x10000 ? 3 : 4;
    if (bytes + size > most) break;
    bytes += size;
    end += ch.length;
  }
  return `${text.slice(0, end)}… [${total - bytes} more bytes]`;
}

// What a call gave back, as text: a tool's plain output as it is; the fields of any other
// result one a line, their texts as they are (a command's output keeps its lines) and other
// values as JSON. A refusal or failure already named on the call's line gives nothing more.
function resultOf(call: ToolCall): string {
  const result = call.result;
  if (result === undefined || result === null) return "";
  if (typeof result === "string") return result;
  if (typeof result !== "object" || Array.isArray(result)) return JSON.stringify(result);
  const o = result as Record<string, unknown>;
  const keys = Object.keys(o);
  if (keys.length === 1 && typeof o.output === "string") return o.output;
  if (call.outcome !== "ok" && keys.length === 1 && typeof o.error === "string")
    return call.reason && oneLine(call.reason, kAccountChars) === call.reason ? "" : o.error;
  return keys.flatMap((k) => {
    const v = o[k];
    if (v === "" || v === undefined) return [];
    if (typeof v !== "string") return [`${k}: ${JSON.stringify(v)}`];
    return [v.includes("\n") ? `${k}:\n${v}` : `${k}: ${v}`];
  }).join("\n");
}

function callLines(call: ToolCall): string {
  // A call the run had no tool for never started: its reason names it.
  const what = call.name === "tool" && call.reason ? "a tool call" : oneLine(summaryOf(call.name, call.args), kAccountChars);
  let line: string;
  if (call.outcome === "ok") {
    const code = call.exitCode ?? null;
    line = `- ${what}: done${code !== null && code !== 0 ? ` (exit code ${code})` : ""}`;
  } else {
    line = `- ${what}: ${call.outcome}${call.reason ? ` (${oneLine(call.reason, kAccountChars)})` : ""}`;
  }
  const result = resultOf(call);
  return result.trim() ? `${line}\n  Result: ${boundedBytes(result, kResultBytes).replace(/\n/g, "\n  ")}` : line;
}

function account(calls: ToolCall[]): string {
  if (calls.length === 0) return "";
  return ["[Tool calls in this reply and their outcomes:", ...calls.map(callLines), "]"].join("\n");
}

// The end of a run the person cancelled, as the program words it.
const kUserCancel = "Run cancelled by user";

// How the run ended, when it did not finish its reply.
// A run the program cancelled itself (its folder untrusted or closed) says why.
type TurnEnd = { kind: "finished" } | { kind: "stopped"; text: string } | { kind: "cancelled"; why?: string }
  | { kind: "failed"; message: string } | { kind: "interrupted" };

function endLine(end: TurnEnd): string {
  switch (end.kind) {
    case "finished": return "";
    case "stopped": return `[This reply did not finish. ${end.text}]`;
    case "cancelled": return end.why ? `[This reply was cancelled before it finished: ${oneLine(end.why, 2 * kAccountChars)}.]`
                                     : "[This reply was cancelled by the user before it finished.]";
    case "failed": return `[This reply failed before it finished: ${oneLine(end.message, 2 * kAccountChars)}]`;
    case "interrupted": return "[This reply was interrupted before it finished: the program stopped during the run.]";
  }
}

// The turn the run made, added to the history the next run is sent: its text, what its tool
// calls did, and how it ended when it did not finish, so that a follow-up knows what was
// written, denied or cut off. A compaction during the run replaced what came before with what
// the run then carried: its summary and the earlier messages it kept.
function closeTurn(c: Conversation, end: TurnEnd): void {
  const run = c.run;
  if (!run) return;
  const history: HistoryMessage[] = run.history ? [...run.history]
    : run.summary ? [{ role: "user", content: run.summary }] : c.history;
  const calls = runCalls(c, run);
  const said = [run.answer.trim(), account(calls)].filter(Boolean).join("\n\n");
  // A run that failed before the model gave it anything (the conversation no longer fit, the
  // service refused) made no turn: the person's message stays, and no reply is made up for it.
  if (!said && end.kind === "failed") history.push({ role: "user", content: run.prompt });
  // A turn that said nothing, called nothing and ended normally leaves nothing to tell.
  else if (said || end.kind !== "finished")
    history.push({ role: "user", content: run.prompt }, { role: "assistant", content: [said, endLine(end)].filter(Boolean).join("\n\n") });
  c.history = history;
}

// The messages of a history list an event carries; anything else in it is left out.
function historyOf(list: unknown[]): HistoryMessage[] {
  return list.flatMap((m): HistoryMessage[] => {
    const o = (m ?? {}) as { role?: unknown; content?: unknown };
    return (o.role === "user" || o.role === "assistant") && typeof o.content === "string" ? [{ role: o.role, content: o.content }] : [];
  });
}

// The plan documents a reply holds between its tags; an unclosed one (a reply cut off) is no plan.
const kPlanBlock = /<mivo-plan>([\s\S]*?)<\/mivo-plan>/g;

export function plansIn(text: string): string[] {
  return [...text.matchAll(kPlanBlock)].map((m) => (m[1] ?? "").trim()).filter(Boolean);
}

// A plan's title: its "# Title" line.
export function planTitle(markdown: string): string {
  const line = markdown.split("\n").find((l) => /^#\s+\S/.test(l));
  return line ? line.replace(/^#\s+/, "").trim() : "Plan";
}

// The last plan a plan run wrote becomes the conversation's newest version (the same text
// again adds none); whether one was added.
function addPlan(c: Conversation, answer: string): boolean {
  const markdown = plansIn(answer).pop();
  if (!markdown) return false;
  const plans = (c.plans ??= []);
  if (plans[plans.length - 1]?.markdown === markdown) return false;
  plans.push({ id: crypto.randomUUID(), title: planTitle(markdown), markdown, createdAt: Date.now() });
  return true;
}

// Index of the entry where the live run began (its prompt).
function runStart(c: Conversation): number {
  for (let i = c.entries.length - 1; i >= 0; i--) if (c.entries[i]?.kind === "user") return i;
  return 0;
}

export function apply(c: Conversation, e: RunEvent): Applied {
  const out: Applied = { changed: [], ended: false, pending: false, plan: false };
  const run = c.run;
  const p = e.payload ?? {};
  if (!run || p.run_id !== run.runId) return out;
  if (typeof e.seq === "number") {
    if (e.seq <= run.lastSeq) return out;
    run.lastSeq = e.seq;
  }
  const last = c.entries[c.entries.length - 1];
  let turnEnd: TurnEnd = { kind: "finished" };
  let cancelledRun = false;
  switch (e.type) {
    case "text_delta": {
      const text = str(p.text);
      // A call's start may be announced before the text written ahead of it has come through:
      // text arriving while such calls of this run are still open was written before them. It
      // goes on in the paragraph just before those calls, or becomes one there. A row the
      // reply's stream opened is in its place: text after it comes after it.
      const firstOpen = openTail(c, run);
      if (firstOpen >= 0) {
        const before = c.entries[firstOpen - 1];
        if (before && before.kind === "assistant" && firstOpen - 1 > runStart(c)) {
          before.text += text;
          out.changed.push(firstOpen - 1);
        } else {
          c.entries.splice(firstOpen, 0, { kind: "assistant", text });
          for (let i = firstOpen; i < c.entries.length; i++) out.changed.push(i);
          if (run.answer) run.answer += "\n\n";
        }
        run.answer += text;
        break;
      }
      // The text goes on in the run's paragraph, even when the page noted something after it
      // meanwhile (a background start): a note never splits the reply.
      const at = run.textAt === undefined ? (last?.kind === "assistant" ? c.entries.length - 1 : null) : run.textAt;
      const into = at === null ? undefined : c.entries[at];
      if (at !== null && into && into.kind === "assistant") {
        into.text += text;
        out.changed.push(at);
      } else {
        // Text after a tool call is a new paragraph of the run's answer.
        if (run.answer) run.answer += "\n\n";
        push(c, { kind: "assistant", text }, out.changed);
        run.textAt = c.entries.length - 1;
      }
      run.answer += text;
      break;
    }
    case "tool_start": {
      // A call that waited for approval starts once it is allowed: it runs now.
      const call = startCall(c, run, p, out.changed);
      if (call.outcome === "waiting") call.outcome = "running";
      break;
    }
    case "approval_required":
      startCall(c, run, p, out.changed).outcome = "waiting";
      run.pending.push({ type: "approval", id: str(p.tool_call_id), payload: p });
      out.pending = true;
      break;
    case "user_input_required":
      run.pending.push({ type: "question", id: str(p.tool_call_id), payload: p });
      out.pending = true;
      break;
    case "user_input_resolved":
      out.pending = settle(run.pending, str(p.tool_call_id));
      break;
    case "tool_end": {
      const call = callOf(c, run, p, out.changed);
      const { outcome, reason } = outcomeOf(p.result);
      call.outcome = outcome;
      if (reason !== undefined) call.reason = reason;
      const code = exitCodeOf(p.result);
      if (code !== null) call.exitCode = code;
      call.result = p.result;
      // Text after a call's end is the next reply's: a paragraph of its own.
      run.textAt = null;
      out.pending = settle(run.pending, call.id);
      afterCall(c, call);
      break;
    }
    case "cost_update":
      run.tokens = num(p.tokens_prompt) + num(p.tokens_completion);
      break;
    case "compact_end":
      if (str(p.summary)) run.summary = str(p.summary);
      if (Array.isArray(p.history)) run.history = historyOf(p.history);
      // Without a summary the oldest messages are gone unsummarised: the note says how many.
      push(c, { kind: "note", text: num(p.dropped)
        ? `The summary could not be made, so the ${num(p.dropped)} oldest messages of the context were dropped without one: ${num(p.tokens_freed)} tokens freed.`
        : `Context compacted: ${num(p.tokens_freed)} tokens freed.` }, out.changed);
      run.textAt = null;
      break;
    case "limit_reached":
      run.limit = str(p.kind) || null;
      break;
    case "run_notice":
      if (str(p.text)) {
        push(c, { kind: "note", text: str(p.text) }, out.changed);
        run.textAt = null;
      }
      break;
    case "run_complete": {
      const end = endText(str(p.stop_reason), run.limit);
      const problems = tally(runCalls(c, run));
      push(c, { kind: "end", text: problems ? `${end.text.replace(/\.$/, "")}, ${problems}.` : end.text,
                ok: end.ok && !problems }, out.changed);
      turnEnd = end.ok ? { kind: "finished" } : { kind: "stopped", text: end.text };
      out.ended = true;
      break;
    }
    case "run_error": {
      const message = readableError(str(p.message)) || str(p.code) || "The run failed.";
      const cancelled = str(p.code) === "MIVO_RUN_CANCELLED";
      push(c, { kind: "end", text: cancelled ? `Cancelled: ${message}` : `Failed: ${message}`, ok: false }, out.changed);
      turnEnd = !cancelled ? { kind: "failed", message }
        : message === kUserCancel ? { kind: "cancelled" } : { kind: "cancelled", why: message };
      cancelledRun = cancelled;
      out.ended = true;
      break;
    }
    default:
      applyExtra(c, run, e, out);
      break;
  }
  if (out.ended) {
    if (cancelledRun) endRun(c, run, turnEnd, "cancelled", "The run was cancelled before this call finished.", out);
    else endRun(c, run, turnEnd, "failed", "The run ended before this call finished.", out);
  }
  return out;
}

// The run is over: calls still open never ran to the end, and its turn joins the history.
function endRun(c: Conversation, run: LiveRun, end: TurnEnd, openOutcome: ToolOutcome, openReason: string, out: Applied): void {
  c.entries.forEach((entry, i) => {
    if (entry.kind === "tool" && (entry.call.runId === undefined || entry.call.runId === run.runId) && open(entry.call)) {
      entry.call.outcome = openOutcome;
      entry.call.reason = openReason;
      out.changed.push(i);
    }
  });
  settleExtras(c, run.runId, out.changed);
  closeTurn(c, end);
  if (run.mode === "plan") out.plan = addPlan(c, run.answer);
  out.pending = run.pending.length > 0;
  c.run = null;
}

// The run is over without an end the page heard (the program stopped during it, or it is no
// longer known): `text` says so, its open calls read interrupted, and what it did is carried to
// the next run as a cut-off turn, as a cancelled one is.
export function interrupted(c: Conversation, text: string): Applied {
  const out: Applied = { changed: [], ended: true, pending: false, plan: false };
  const run = c.run;
  if (!run) return out;
  push(c, { kind: "end", text, ok: false }, out.changed);
  endRun(c, run, { kind: "interrupted" }, "interrupted", "The program stopped before this call finished.", out);
  return out;
}
