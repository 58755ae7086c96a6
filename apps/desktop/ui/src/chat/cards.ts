// The card of an approval or a question a run waits on: what the call will do with Allow /
// Allow for session / Deny, or the questions with Answer / Skip. The answer goes to the run
// through run_approve or run_answer; `done` hears that it was sent (with the reason when the
// program refused it), so the view that shows the card can drop it. Chat and Background agents
// both show their runs' waits with these cards.
import { errorText, invoke } from "../bridge";
import { button, el } from "../dom";
import { commandOf, describeCall, pathOf } from "./approval";
import type { Pending } from "./conversations";
import type { RunEvent } from "./run_events";

interface Question {
  header: string;
  question: string;
  options?: { label: string }[];
}

export type Answered = (error: string | null) => void;

const str = (v: unknown): string => (typeof v === "string" ? v : "");

async function send(command: string, args: Record<string, unknown>, done: Answered): Promise<void> {
  try {
    await invoke(command, args);
    done(null);
  } catch (e) {
    done(errorText(e));
  }
}

export function approvalCard(runId: string, p: Pending, done: Answered): HTMLElement {
  const name = str(p.payload.name) || "tool";
  const card = el("div", { className: "card approval" });
  card.dataset.id = p.id;
  card.append(el("div", { className: "card-title", text: `Allow ${name}?` }));
  const justification = str(p.payload.justification);
  if (justification && justification !== `Allow ${name}?`) card.append(el("div", { className: "muted", text: justification }));
  card.append(describeCall(name, p.payload.arguments));
  const answer = (approved: boolean, scope?: string) => () => {
    const args: Record<string, unknown> = { runId, toolCallId: p.id, approved };
    if (scope) args.scope = scope;
    void send("run_approve", args, done);
  };
  const session = button("Allow for session", answer(true, "allow_session"));
  session.className = "allow-session";
  card.append(el("div", { className: "row" }, button("Allow", answer(true), true), session, button("Deny", answer(false))),
    el("div", { className: "muted session-scope", text: sessionScope(name, p.payload.arguments) }));
  return card;
}

// What "Allow for session" lets through without asking again, as the run's policy records it:
// a write is allowed for its one file (by every tool that writes files), a command or an
// outside tool for every later call of that tool, anything else for this same call only.
const kWriteTools = ["write_file", "edit_file", "apply_patch"];
const kCommandTools = ["run_command", "run_tests", "process_start", "process_write", "process_stop", "process_close", "browser_act"];

function sessionScope(name: string, args: unknown): string {
  const path = pathOf(args);
  if (kWriteTools.includes(name))
    return path ? `Allow for session: changes to ${path} go ahead for the rest of this run; other files are still asked.`
                : "Allow for session: changes to the same files go ahead for the rest of this run; other files are still asked.";
  if (commandOf(args) !== null || kCommandTools.includes(name))
    return `Allow for session: later ${name} calls of this run go ahead without asking, except dangerous commands.`;
  if (name.startsWith("mcp__")) return `Allow for session: later ${name} calls of this run go ahead without asking.`;
  return `Allow for session: this same ${name} call goes ahead again without asking for the rest of this run.`;
}

export function questionCard(runId: string, p: Pending, done: Answered): HTMLElement {
  const card = el("div", { className: "card question" });
  card.dataset.id = p.id;
  const inputs: { header: string; select: HTMLSelectElement }[] = [];
  for (const q of (p.payload.questions as Question[] | undefined) ?? []) {
    const select = el("select");
    for (const o of q.options ?? []) {
      const option = el("option", { text: o.label });
      option.value = o.label;
      select.appendChild(option);
    }
    card.appendChild(el("label", { text: q.question }, select));
    inputs.push({ header: q.header, select });
  }
  const answer = (skipped: boolean) => () => {
    const args: Record<string, unknown> = { runId, toolCallId: p.id };
    if (skipped) args.skipped = true;
    else args.answers = inputs.map((i) => ({ header: i.header, selected: [i.select.value] }));
    void send("run_answer", args, done);
  };
  card.appendChild(el("div", { className: "row" }, button("Answer", answer(false), true), button("Skip", answer(true))));
  return card;
}

export function pendingCard(runId: string, p: Pending, done: Answered): HTMLElement {
  return p.type === "approval" ? approvalCard(runId, p, done) : questionCard(runId, p, done);
}

// What one of a run's events does to the list of its waits: an approval or a question is
// added, the call's end or the question's answer takes it away, the run's end clears them all.
// Whether the list changed.
export function trackPending(pending: Pending[], e: RunEvent): boolean {
  const p = e.payload ?? {};
  const id = str(p.tool_call_id);
  const drop = () => {
    const at = pending.findIndex((x) => x.id === id);
    if (at < 0) return false;
    pending.splice(at, 1);
    return true;
  };
  switch (e.type) {
    case "approval_required":
    case "user_input_required":
      if (pending.some((x) => x.id === id)) return false;
      pending.push({ type: e.type === "approval_required" ? "approval" : "question", id, payload: p });
      return true;
    case "user_input_resolved":
    case "tool_end":
      return drop();
    case "run_complete":
    case "run_error":
      if (pending.length === 0) return false;
      pending.length = 0;
      return true;
    default:
      return false;
  }
}
