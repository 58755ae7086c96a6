// Conversations: each keeps what the window shows (entries), the earlier turns the next run is
// sent as "history", and the run it is following. They live in the page's own storage, so a
// reload or a restart keeps them; the run journal fills in whatever a run said meanwhile.
// Each belongs to the project folder it was held in: the list shows the open folder's, and a
// conversation goes on only in its own folder. The others are kept for when theirs is open.
import { errorText } from "../bridge";
import { store } from "../store";
import type { Conversation } from "./types";

interface Stored {
  active: string | null;
  list: Conversation[];
  // The conversation last shown in each folder, to come back to when that folder is open again.
  last?: Record<string, string>;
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

// Every kept conversation, of every folder.
export function conversations(): readonly Conversation[] {
  return data.list;
}

// Whether `c` may be shown and continued while `folder` is open.
export function belongsTo(c: Conversation, folder: string): boolean {
  return c.folder === undefined || c.folder === folder;
}

// The conversations of the open folder, newest first.
export function listed(): Conversation[] {
  return data.list.filter((c) => belongsTo(c, store.state.folder));
}

export function find(id: string | null): Conversation | undefined {
  return id ? data.list.find((c) => c.id === id) : undefined;
}

export function active(): Conversation | undefined {
  return find(data.active);
}

export function setActive(id: string): void {
  data.active = id;
  const c = find(id);
  if (c) data.last = { ...(data.last ?? {}), [c.folder ?? store.state.folder]: id };
  persist();
}

export function create(): Conversation {
  const c: Conversation = {
    id: crypto.randomUUID(), title: "New conversation", folder: store.state.folder, createdAt: Date.now(), history: [],
    entries: [], run: null,
  };
  data.list.unshift(c);
  setActive(c.id);
  return c;
}

const untouched = (c: Conversation) => c.entries.length === 0 && c.history.length === 0 && c.run === null;

// The open folder changed: show the conversation last shown there (or its newest one). The
// conversation on screen stays only if it is that folder's; an untouched new one moves along,
// and a folder without conversations gets a new one.
export function showFolder(): void {
  const folder = store.state.folder;
  const current = active();
  if (current && current.folder === folder) return;
  const last = find(data.last?.[folder] ?? null);
  const next = last && belongsTo(last, folder) ? last : data.list.find((c) => c.folder === folder);
  if (next) { setActive(next.id); return; }
  if (current && untouched(current)) {
    current.folder = folder;
    setActive(current.id);
    return;
  }
  create();
}

// The conversation a new request goes on in: the one on screen when it is the open folder's
// (one kept from before folders were told apart becomes this folder's), else a new one.
export function forRequest(): Conversation {
  const folder = store.state.folder;
  const c = active();
  if (!c || !belongsTo(c, folder)) return create();
  if (c.folder === undefined) { c.folder = folder; persist(); }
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
  if (data.active === id) data.active = listed()[0]?.id ?? null;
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
    for (const e of c.entries) {
      if (e.kind !== "tool") continue;
      if (e.call.result !== undefined) e.call.result = cut(e.call.result);
      // A call's output is kept by its end, where what went wrong is.
      if (e.call.output && e.call.output.length > kStoredResultChars) e.call.output = `…${e.call.output.slice(-kStoredResultChars)}`;
    }
  try {
    localStorage.setItem(KEY, JSON.stringify(data));
  } catch (e) {
    store.set({ status: `Conversations could not be saved (${errorText(e)}): delete old ones to make room.` });
  }
}

addEventListener("pagehide", () => persist(true));
