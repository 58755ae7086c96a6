// Text a person typed into an editor and has not saved: the one question asked before it would
// go (Save, Discard or Cancel), the "Edited, not saved" mark beside an editor, and the editors
// the page has, so that closing the window or restarting the program asks about all of them.
import { invoke } from "./bridge";
import { ask, confirmAction } from "./dialog";
import { status } from "./store";

export const EDITED = "Edited, not saved";

// An editor that can hold unsaved text. `name` is what the question calls it (a file's path).
export interface Editor {
  dirty(): boolean;
  name(): string;
  save(): Promise<boolean>;
}

const editors: Editor[] = [];

export function addEditor(editor: Editor): void {
  editors.push(editor);
}

const choices = [
  { id: "save" as const, label: "Save", primary: true },
  { id: "discard" as const, label: "Discard" },
  { id: "cancel" as const, label: "Cancel" },
];

// One question about the edits of `held` before `doing`: none, saved (each, going on only if
// all were saved), or discarded.
async function askAbout(held: Editor[], doing: string): Promise<boolean> {
  if (held.length === 0) return true;
  const names = held.map((e) => e.name()).join(", ");
  const answer = await ask("Unsaved edits",
    `${names} ${held.length === 1 ? "has" : "have"} edits that are not saved. Save them before ${doing}?`, choices, "cancel");
  if (answer === "discard") return true;
  if (answer !== "save") return false;
  for (const e of held) if (!(await e.save())) return false;
  return true;
}

// Whether `editor`'s edits may go for `doing` ("opening b.txt").
export function mayDrop(editor: Editor, doing: string): Promise<boolean> {
  return askAbout(editor.dirty() ? [editor] : [], doing);
}

// Whether every editor's edits may go for `doing` ("closing the window"): one question naming them all.
export function mayLeave(doing: string): Promise<boolean> {
  return askAbout(editors.filter((e) => e.dirty()), doing);
}

// Before an editor's Save writes over its file, which is no longer what the editor opened (it
// changed on disk, or was `removed`): the person is asked; a No is said in the status line.
export async function mayOverwrite(path: string, removed: boolean): Promise<boolean> {
  const text = removed
    ? `${path} was removed from the disk since you opened it. Save it again with the editor's text?`
    : `${path} was changed on disk since you opened it (by another program or an agent). ` +
      "Saving replaces that change with the editor's text.";
  if (await confirmAction(`${path} changed on disk`, text, "Save over it")) return true;
  status(`Not saved: ${path} changed on disk.`);
  return false;
}

// The window asks the page before it closes (its frame's close button, "Close window", the
// menu): true lets it close now; false keeps it open while the person is asked, and the page
// closes it itself once the edits are saved or discarded. A reload by hand (F5, the View menu's
// Reload) drops the same edits: it asks the same question first. One question at a time: a close
// or reload asked for while it is up waits for its answer.
let asking = false;
let cleared = false;

// Work on its way to the program that a close waits for (the page's saves): null when none.
// The wait is bounded, so a program that no longer answers cannot keep the window open.
let underway: () => Promise<void> | null = () => null;
const kUnderwayWaitMs = 10000;

export function closeWaitsFor(work: () => Promise<void> | null): void {
  underway = work;
}

export function reloadAsked(): void {
  if (asking) return;
  asking = true;
  void mayLeave("reloading the page").then((go) => {
    asking = false;
    if (go) location.reload();
  });
}

function mayClose(): boolean {
  if (cleared) { cleared = false; return true; }
  const saving = underway();
  if (!editors.some((e) => e.dirty()) && !saving) return true;
  if (!asking) {
    asking = true;
    void mayLeave("closing the window").then(async (go) => {
      if (go && saving) await Promise.race([saving, new Promise((done) => setTimeout(done, kUnderwayWaitMs))]);
      asking = false;
      if (!go) return;
      cleared = true;
      invoke("window_close").catch(() => { cleared = false; });
    });
  }
  return false;
}

declare global {
  interface Window {
    __mivoMayClose: () => boolean;
    __mivoReload: () => void;
  }
}
window.__mivoMayClose = mayClose;
window.__mivoReload = reloadAsked;
