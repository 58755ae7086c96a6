// Conversations: each keeps what the window shows (entries), the earlier turns the next run is
// sent as "history", and the run it is following. The program keeps them in its own store, one
// record per conversation written when that conversation changed, so a reload or a restart keeps
// them whatever their size; the run journal fills in whatever a run said meanwhile.
// Each belongs to the project folder it was held in: the list shows the open folder's, and a
// conversation goes on only in its own folder. The others are kept for when theirs is open.
import { errorText, invoke } from "../bridge";
import { status, store } from "../store";
import { closeWaitsFor } from "../unsaved";
import type { Conversation } from "./types";

// Which conversation is on screen, and the one last shown in each folder (to come back to when
// that folder is open again): small, so the page keeps it itself.
interface Shown {
  active: string | null;
  last?: Record<string, string>;
}

const SHOWN_KEY = "mivo.conversations.shown";
// Where the page kept the conversations themselves before the program did: moved over once.
const PAGE_COPY_KEY = "mivo.conversations";
// A stored tool result longer than this is cut: the full result went to the model, and the
// window shows a call's result only in part.
const kStoredResultChars = 4000;

function readShown(): Shown | null {
  try {
    const value = JSON.parse(localStorage.getItem(SHOWN_KEY) ?? "null") as Shown | null;
    if (value && typeof value === "object") return { active: typeof value.active === "string" ? value.active : null,
                                                     last: value.last ?? {} };
  } catch { /* a damaged entry starts over */ }
  return null;
}

const data: { active: string | null; list: Conversation[]; last?: Record<string, string> } =
  { list: [], ...(readShown() ?? { active: null }) };

function keepShown(): void {
  try { localStorage.setItem(SHOWN_KEY, JSON.stringify({ active: data.active, last: data.last ?? {} })); }
  catch { /* kept for this page */ }
}

function pageCopy(): { active?: string | null; list: Conversation[]; last?: Record<string, string> } | null {
  try {
    const value = JSON.parse(localStorage.getItem(PAGE_COPY_KEY) ?? "null") as { list?: unknown } | null;
    if (value && Array.isArray(value.list)) return value as { list: Conversation[] };
  } catch { /* unreadable: nothing to move */ }
  return null;
}

// The program's conversations, and the page's own copy moved over: each conversation of the
// copy that the program does not keep yet is saved there, and the copy goes once all are.
async function load(): Promise<void> {
  const copy = pageCopy();
  let kept: Conversation[] | null = null;
  try {
    kept = await invoke<Conversation[]>("conversations_list");
  } catch (e) {
    status(`Conversations could not be read from the program's store (${errorText(e)}).`);
  }
  const known = new Set([...(kept ?? []), ...data.list].map((c) => c.id));
  const moved = (copy?.list ?? []).filter((c) => c && typeof c.id === "string" && !known.has(c.id));
  // Conversations begun meanwhile stay first; then the kept ones, newest first.
  data.list = [...data.list, ...moved, ...(kept ?? [])];
  // What the page showed last before it gave its copy over is shown again.
  if (copy) {
    const last = copy.active;
    if (typeof last === "string" && data.list.some((c) => c.id === last)) data.active = last;
    data.last = { ...(data.last ?? {}), ...(copy.last ?? {}) };
    keepShown();
  }
  // While the program's own cannot be read, the copy stays as it is.
  if (!copy || kept === null) return;
  const saved = await Promise.all(moved.map((c) => save(c)));
  if (saved.every(Boolean)) localStorage.removeItem(PAGE_COPY_KEY);
}

// Settles once the program's conversations are here.
export const loaded: Promise<void> = load();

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
  keepShown();
}

export function create(): Conversation {
  const c: Conversation = {
    id: crypto.randomUUID(), title: "New conversation", folder: store.state.folder, createdAt: Date.now(), history: [],
    entries: [], run: null,
  };
  data.list.unshift(c);
  setActive(c.id);
  persist(c);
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
    persist(current);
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
  if (c.folder === undefined) { c.folder = folder; persist(c); }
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
  persist(c);
}

export function remove(id: string): void {
  data.list = data.list.filter((c) => c.id !== id);
  dirty.delete(id);
  deleted.add(id);
  draftsWaiting.delete(id);
  if (data.active === id) data.active = listed()[0]?.id ?? null;
  keepShown();
  queued(id, async () => {
    try {
      await invoke("conversation_delete", { id });
    } catch (e) {
      status(`The conversation could not be deleted from the program's store (${errorText(e)}): it comes back at the next start.`);
    }
  });
}

function cut(value: unknown): unknown {
  const text = JSON.stringify(value);
  if (text === undefined || text.length <= kStoredResultChars) return value;
  return text.slice(0, kStoredResultChars) + "…";
}

function trim(c: Conversation): void {
  for (const e of c.entries) {
    if (e.kind !== "tool") continue;
    if (e.call.result !== undefined) e.call.result = cut(e.call.result);
    // A call's output is kept by its end, where what went wrong is.
    if (e.call.output && e.call.output.length > kStoredResultChars) e.call.output = `…${e.call.output.slice(-kStoredResultChars)}`;
  }
}

// One conversation's saves and its deletion go to the program one after the other, in order: a
// later save never lands before an earlier one. A save waiting its turn writes what the
// conversation holds then, so changes made meanwhile share it.
interface Line { tail: Promise<unknown>; waiting: Promise<boolean> | null }
const lines = new Map<string, Line>();
let underway = 0;

function queued<T>(id: string, work: () => Promise<T>): Promise<T> {
  let line = lines.get(id);
  if (!line) lines.set(id, (line = { tail: Promise.resolve(), waiting: null }));
  underway++;
  const done = line.tail.then(work, work).finally(() => { underway--; });
  line.tail = done;
  return done;
}

// Whether the conversation was saved. A failed save says so; what the program kept before stays.
function save(c: Conversation): Promise<boolean> {
  const line = lines.get(c.id);
  if (line?.waiting) return line.waiting;
  const waiting = queued(c.id, async () => {
    const own = lines.get(c.id);
    if (own) own.waiting = null;
    if (!find(c.id)) return false;  // deleted meanwhile
    trim(c);
    try {
      await invoke("conversation_save", { id: c.id, conversation: JSON.stringify(c) });
      return true;
    } catch (e) {
      status(`The conversation "${c.title}" could not be saved (${errorText(e)}): what was saved of it before is kept, ` +
             "and its next change is saved again.");
      return false;
    }
  });
  lines.get(c.id)!.waiting = waiting;
  return waiting;
}

const dirty = new Set<string>();
let timer: number | undefined;

// `c` changed (and is written soon: text arrives in many small pieces); `now` writes every
// changed conversation at once.
export function persist(c?: Conversation | null, now = true): void {
  if (c) dirty.add(c.id);
  if (!now) {
    if (timer === undefined) timer = window.setTimeout(() => persist(null, true), 300);
    return;
  }
  if (timer !== undefined) window.clearTimeout(timer);
  timer = undefined;
  for (const id of dirty) {
    const changed = find(id);
    if (changed) void save(changed);
  }
  dirty.clear();
}

// ---- drafts ----
// What the person typed and has not sent is kept by the program too (encrypted with the rest),
// on each conversation's line: a draft saved after its conversation's delete would bring it back.

const deleted = new Set<string>();
const draftsWaiting = new Map<string, string>();
let draftTimer: number | undefined;

// The drafts the program keeps, by conversation id (null when they cannot be read, said so).
export async function keptDrafts(): Promise<Record<string, string> | null> {
  try {
    return await invoke<Record<string, string>>("drafts_list");
  } catch (e) {
    status(`The drafts could not be read from the program's store (${errorText(e)}).`);
    return null;
  }
}

// `text` is conversation `id`'s draft now ("" for none); written soon, the newest text only.
export function keepDraft(id: string, text: string): void {
  if (deleted.has(id)) return;
  draftsWaiting.set(id, text);
  if (draftTimer === undefined) draftTimer = window.setTimeout(writeDrafts, 300);
}

function writeDrafts(): void {
  if (draftTimer !== undefined) window.clearTimeout(draftTimer);
  draftTimer = undefined;
  for (const [id, text] of draftsWaiting) {
    void queued(id, async () => {
      if (deleted.has(id)) return;
      try {
        await invoke("draft_save", { id, text });
      } catch (e) {
        status(`The draft could not be kept in the program's store (${errorText(e)}).`);
      }
    });
  }
  draftsWaiting.clear();
}

// Settles once every change so far has reached the program (or failed and said so).
export async function settled(): Promise<void> {
  writeDrafts();
  persist(null, true);
  await Promise.all([...lines.values()].map((line) => line.tail));
}

addEventListener("pagehide", () => { writeDrafts(); persist(null, true); });
// The window closes once what changed has reached the program.
closeWaitsFor(() => (dirty.size > 0 || draftsWaiting.size > 0 || underway > 0 ? settled() : null));
