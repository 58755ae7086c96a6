// The chat's shared shapes: a conversation and its entries, a run's events and what applying
// one changed. Plain types only, importing nothing, so that every chat module may use them
// without the modules importing each other in a circle.

export interface HistoryMessage {
  role: "user" | "assistant";
  content: string;
}

export type ToolOutcome = "running" | "waiting" | "ok" | "denied" | "failed" | "refused" | "cancelled" | "interrupted";

export interface ToolCall {
  id: string;          // the call's id as the engine gave it: unique only within its run
  runId?: string;      // the run that made it (absent in calls stored before runs were told apart)
  name: string;
  args: unknown;
  outcome: ToolOutcome;
  reason?: string;     // why it was denied, failed or refused
  result?: unknown;    // the result as the engine reported it (cut when stored)
  exitCode?: number;   // a command's exit code, kept apart from the result a store may cut
  input?: string;      // the arguments as the model streamed them, before the call started
  // Its row was opened where the reply's stream wrote the call, among its text: text after it
  // was written after it. (A row opened by the call's start may come before the text ahead of it.)
  streamed?: boolean;
  output?: string;     // what the call printed while it ran (its newest part)
  images?: number;     // how many images it returned (the images themselves are not stored)
}

export type Entry =
  | { kind: "user" | "assistant" | "error" | "note"; text: string }
  | { kind: "end"; text: string; ok: boolean }
  | { kind: "tool"; call: ToolCall }
  | ExtraEntry;

// An approval or a question the run waits on; kept so that a reload shows it again.
export interface Pending {
  type: "approval" | "question";
  id: string;                     // the tool call's id
  payload: Record<string, unknown>;
}

// The run a conversation is following, and what it has heard of it so far.
export interface LiveRun {
  runId: string;
  lastSeq: number;
  prompt: string;
  answer: string;                 // the assistant's text of this run
  startedAt: number;              // ms since the epoch
  tokens: number | null;          // prompt and completion tokens, once reported
  summary: string | null;         // the summary of a compaction during the run
  // What the run carries in place of the conversation it was sent, after a compaction during it
  // (the summary, then the earlier messages it kept). Absent in runs stored before it was kept.
  history?: HistoryMessage[] | null;
  limit: string | null;           // the limit that stopped it, if one did
  pending: Pending[];
  mode?: string;                  // the run's mode ("plan" runs give the conversation its plan)
  // The entry the run's text goes on in, null when its next text starts a new paragraph (after
  // a tool call). Absent in runs stored before it was kept: their text goes on in the last entry.
  textAt?: number | null;
  thinkingAt?: number | null;     // the entry the model's reasoning goes on in
  context?: ContextUsage | null;  // the context window's use, as the engine last counted it
  turns?: number;                 // model turns finished
  level?: "manual" | "auto";      // the approvals of the run now
}

// One version of the conversation's plan: the document a plan run wrote between its tags.
export interface PlanVersion {
  id: string;
  title: string;
  markdown: string;
  createdAt: number;              // ms since the epoch
}

export interface Conversation {
  id: string;
  title: string;
  // The project folder it belongs to ("" for none). Absent in conversations kept from before
  // folders were told apart: those are listed in every folder until one continues them.
  folder?: string;
  createdAt: number;
  history: HistoryMessage[];
  entries: Entry[];
  run: LiveRun | null;
  // Every version of its plan, oldest first. Absent in conversations without one.
  plans?: PlanVersion[];
  // The plan the agent keeps with update_plan, and the notes it saved: every later run is given
  // them. Absent until the agent made one.
  livePlan?: LivePlanStep[];
  notes?: string[];
  // Messages sent while its run went, oldest first: they go as the next run once it ends.
  queued?: string[];
}

export interface HelperStep {
  id: string;
  tool: string;
  args: string;
  status: string;
  preview?: string;
}

export interface Helper {
  id: string;                 // the helper's own id (subagent_id)
  runId: string;
  callId?: string;            // the call of the parent run that started it
  role: string;
  task: string;
  model?: string;
  background: boolean;
  steps: HelperStep[];
  state: "running" | "done" | "failed";
  result?: string;
  reason?: string;
  tokens?: number;
  turns?: number;
  stepsTotal?: number;
}

export interface RuleProposal {
  id: string;
  runId: string;
  text: string;
  target: string;             // the project file an accepted rule goes to
  state: "proposed" | "accepted" | "declined";
  error?: string;
}

export interface ProcessRow {
  id: string;
  label: string;
  command?: string;
  status: string;
  exited: boolean;
  exitCode?: number;
  tail?: string;
}

export type ExtraEntry =
  | { kind: "thinking"; text: string }
  | { kind: "steer"; text: string }     // what the person sent while the run went on
  | { kind: "warning"; text: string }
  | { kind: "progress"; noteKind: string; text: string }
  | { kind: "hook"; outcome: string; text: string }
  | { kind: "helper"; helper: Helper }
  | { kind: "rule"; rule: RuleProposal }
  | { kind: "process"; process: ProcessRow };

// What the context window holds, as the engine counted it.
export interface ContextCategory { id: string; label: string; tokens: number; estimated: boolean; count?: number;
  items?: { name: string; tokens: number }[] }
export interface ContextUsage {
  used: number;
  window: number;
  window_estimated: boolean;
  authoritative: boolean;
  autocompact_at: number;
  categories: ContextCategory[];
}

// One step of the live plan, as a run is sent it.
export interface LivePlanStep { id: string; title: string; status: string }

export interface RunEvent {
  type: string;
  seq?: number;
  payload?: Record<string, unknown>;
}

export interface Applied {
  changed: number[];     // indexes of entries added or changed
  ended: boolean;        // the run is over
  pending: boolean;      // the approvals and questions waiting changed
  plan: boolean;         // the conversation's plan has a new version
  context?: boolean;     // the run's context use or turn count changed
}
