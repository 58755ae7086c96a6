// Conversations: each keeps what the window shows (entries), the earlier turns the next run is
// sent as "history", and the run it is following. They live in the page's own storage, so a
// reload or a restart keeps them; the run journal fills in whatever a run said meanwhile.
import { errorText } from "../bridge";
import { store } from "../store";

export interface HistoryMessage {
  role: "user" | "assistant";
  content: string;
}

export type ToolOutcome = "running" | "waiting" | "ok" | "denied" | "failed" | "refused";

export interface ToolCall {
  id: string;
  name: string;
  args: unknown;
  outcome: ToolOutcome;
  reason?: string;     // why it was denied, failed or refused
  result?: unknown;    // the result as the engine reported it (cut when stored)
  exitCode?: number;   // a command's exit code, kept apart from the result a store may cut
}

export type Entry =
  | { kind: "user" | "assistant" | "error" | "note"; text: string }
  | { kind: "end"; text: string; ok: boolean }
  | { kind: "tool"; call: ToolCall };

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
  limit: string | null;           // the limit that stopped it, if one did
  pending: Pending[];
}

export interface Conversation {
  id: string;
  title: string;
  createdAt: number;
  history: HistoryMessage[];
  entries: Entry[];
  run: LiveRun | null;
}

interface Stored {
  active: string | null;
  list: Conversation[];
}

const KEY = "mivo.conversations";
// A stored tool result longer than this is cut: the page's storage is small, and the full
// result went to the model, not to the window.
const kStoredResultChars = 4000;

function load(): Stored {
  try {
    const value = JSON.parse(localStorage.getItem(KEY) ?? "null") as Stored | null;
    if (value && Array.isArray(value.list)) return value;
  } catch { /* a damaged entry starts over */ }
  return { active: null, list: [] };
}

const data: Stored = load();

export function conversations(): readonly Conversation[] {
  return data.list;
}

export function find(id: string | null): Conversation | undefined {
  return id ? data.list.find((c) => c.id === id) : undefined;
}

export function active(): Conversation | undefined {
  return find(data.active);
}

export function setActive(id: string): void {
  data.active = id;
  persist();
}

export function create(): Conversation {
  const c: Conversation = {
    id: crypto.randomUUID(), title: "New conversation", createdAt: Date.now(), history: [], entries: [], run: null,
  };
  data.list.unshift(c);
  data.active = c.id;
  persist();
  return c;
}

const kTitleChars = 60;

// A conversation's title from its first request: the first line that says something, cut at
// a word boundary when it is long.
export function titleFor(prompt: string): string {
  const line = prompt.split("\n").map((l) => l.replace(/\s+/g, " ").trim()).find((l) => l !== "") ?? "";
  if (line === "") return "New conversation";
  if (line.length <= kTitleChars) return line;
  const cut = line.slice(0, kTitleChars + 1);
  const space = cut.lastIndexOf(" ");
  // One very long word (a path, a link) is cut where it must be.
  return (space >= kTitleChars / 2 ? cut.slice(0, space) : line.slice(0, kTitleChars)).replace(/[\s,;:.-]+$/, "") + "…";
}

export function rename(id: string, title: string): void {
  const c = find(id);
  if (!c || !title.trim()) return;
  c.title = title.trim();
  persist();
}

export function remove(id: string): void {
  data.list = data.list.filter((c) => c.id !== id);
  if (data.active === id) data.active = data.list[0]?.id ?? null;
  persist();
}

function cut(value: unknown): unknown {
  const text = JSON.stringify(value);
  if (text === undefined || text.length <= kStoredResultChars) return value;
  return text.slice(0, kStoredResultChars) + "…";
}

let timer: number | undefined;

// Writes soon (text arrives in many small pieces); `now` writes at once.
export function persist(now = true): void {
  if (!now) {
    if (timer === undefined) timer = window.setTimeout(() => persist(true), 300);
    return;
  }
  if (timer !== undefined) window.clearTimeout(timer);
  timer = undefined;
  for (const c of data.list)
    for (const e of c.entries) if (e.kind === "tool" && e.call.result !== undefined) e.call.result = cut(e.call.result);
  try {
    localStorage.setItem(KEY, JSON.stringify(data));
  } catch (e) {
    store.set({ status: `Conversations could not be saved (${errorText(e)}): delete old ones to make room.` });
  }
}

addEventListener("pagehide", () => persist(true));
