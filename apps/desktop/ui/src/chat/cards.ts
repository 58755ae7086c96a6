// The card of an approval or a question a run waits on: what the call will do with Allow /
// Allow for session / Deny, or the questions (options, one's own answer) with Answer / Skip. The answer goes to the run
// through run_approve or run_answer; `done` hears that it was sent (with the reason when the
// program refused it), so the view that shows the card can drop it. Chat and Background agents
// both show their runs' waits with these cards.
import "./cards.css";
import { errorText, invoke } from "../bridge";
import { button, el } from "../dom";
import { commandOf, describeCall, pathOf } from "./approval";
import { str } from "./entries";
import type { Pending, RunEvent } from "./types";

interface Question {
  header: string;
  question: string;
  options?: { label: string; description?: string; recommended?: boolean }[];
  multiSelect?: boolean;
}

// The answer to one question: the labels chosen and the person's own words.
interface Answer {
  header: string;
  selected: string[];
  other?: string;
}

export type Answered = (error: string | null) => void;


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
    return `Allow for session: later ${name} calls of this run go ahead without asking, and so does this same ` +
           "command again; a command the policy rates dangerous (such as rm -rf or a package install) is still asked.";
  if (name.startsWith("mcp__")) return `Allow for session: later ${name} calls of this run go ahead without asking.`;
  return `Allow for session: this same ${name} call goes ahead again without asking for the rest of this run.`;
}

// Free text longer than this is refused by the program.
const kOtherChars = 2000;
// Radio groups are named across the whole document: every card's groups need names of their own.
let groups = 0;

// One question: its header and text, its options (check boxes where several may be chosen,
// otherwise one choice) with their descriptions and the recommended ones marked, and a field
// for the person's own answer. `answer` gives what was chosen and typed.
function questionItem(q: Question): { item: HTMLElement; answer: () => Answer } {
  const item = el("fieldset", { className: "question-item" });
  item.dataset.header = q.header;
  item.append(el("legend", { className: "card-title", text: q.header }), el("div", { className: "question-text", text: q.question }));
  const multi = q.multiSelect === true;
  const name = `question-${++groups}`;
  const boxes: HTMLInputElement[] = [];
  for (const o of q.options ?? []) {
    const box = el("input");
    box.type = multi ? "checkbox" : "radio";
    box.name = name;
    box.value = o.label;
    boxes.push(box);
    const option = el("label", { className: "question-option" }, box, el("span", { className: "question-label", text: o.label }));
    if (o.recommended) option.append(el("span", { className: "question-recommended", text: "Recommended" }));
    if (typeof o.description === "string" && o.description) option.append(el("span", { className: "muted", text: o.description }));
    item.append(option);
  }
  const other = el("input", { className: "question-other" });
  other.type = "text";
  other.maxLength = kOtherChars;
  other.placeholder = "Or type your own answer";
  item.append(el("label", { className: "question-own", text: "Your own answer " }, other));
  return {
    item,
    answer: () => {
      const a: Answer = { header: q.header, selected: boxes.filter((b) => b.checked).map((b) => b.value) };
      const typed = other.value.trim();
      if (typed) a.other = typed;
      return a;
    },
  };
}

export function questionCard(runId: string, p: Pending, done: Answered): HTMLElement {
  const card = el("div", { className: "card question" });
  card.dataset.id = p.id;
  const items = ((p.payload.questions as Question[] | undefined) ?? []).map(questionItem);
  for (const i of items) card.append(i.item);
  const problem = el("div", { className: "card-error" });
  problem.hidden = true;
  const answer = (skipped: boolean) => () => {
    const args: Record<string, unknown> = { runId, toolCallId: p.id };
    if (skipped) {
      args.skipped = true;
    } else {
      const answers = items.map((i) => i.answer());
      const empty = answers.find((a) => a.selected.length === 0 && a.other === undefined);
      // The program refuses a question left without an answer; the card stays for it.
      if (empty) {
        problem.textContent = `Choose an option or type your own answer for "${empty.header}".`;
        problem.hidden = false;
        return;
      }
      args.answers = answers;
    }
    problem.hidden = true;
    void send("run_answer", args, done);
  };
  card.append(problem, el("div", { className: "row" }, button("Answer", answer(false), true), button("Skip", answer(true))));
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
