// A message sent while a run goes: the engines take none during a run, so it waits, shown above
// the composer, and goes as the next run once this one ends. It is never dropped: a Cancel of the
// run, an end the page did not see (a reload or a restart meanwhile) or an end while another
// conversation is on screen gives it back to its conversation's composer, and the chat says so.
import { el } from "../dom";
import { store } from "../store";
import * as convs from "./conversations";
import type { Composer } from "./drafts";
import type { Conversation } from "./types";

export interface QueueDeps {
  composer(): Composer | null;
  // Starts the next run of the conversation on screen with `text` (given back if refused).
  start(text: string): void;
  // Entries were added to `c`: it is kept and, when on screen, drawn.
  added(c: Conversation, count: number): void;
}

let deps: QueueDeps;
let line: HTMLElement;

const kShownChars = 200;

export function drawQueued(): void {
  const queued = convs.active()?.queued ?? [];
  line.hidden = queued.length === 0;
  const text = queued.join(" · ");
  line.textContent = queued.length === 0 ? ""
    : `Queued for the next run: ${text.length > kShownChars ? `${text.slice(0, kShownChars)}…` : text}`;
}

function say(c: Conversation, text: string): void {
  c.entries.push({ kind: "note", text });
  deps.added(c, 1);
}

function take(c: Conversation): string | null {
  if (!c.queued?.length) return null;
  const text = c.queued.join("\n\n");
  delete c.queued;
  convs.persist(c);
  drawQueued();
  return text;
}

export function queue(c: Conversation, text: string): void {
  c.queued = [...(c.queued ?? []), text];
  say(c, "Queued: this message goes as the next run once this run ends (Cancel gives it back to the composer).");
  drawQueued();
}

// The queued messages go back to the composer, ahead of what is typed there; `why` is said.
export function giveBack(c: Conversation, why: string): void {
  const text = take(c);
  if (text === null) return;
  deps.composer()?.putBack(c.id, text);
  say(c, why);
}

// `c`'s run has ended: what was queued for it goes as the next run, when `c` is on screen in
// its own folder (the run goes where the person is looking), else back to its composer.
export function runEnded(c: Conversation): void {
  if (c.run || !c.queued?.length) return;
  if (c !== convs.active() || !convs.belongsTo(c, store.state.folder)) {
    giveBack(c, "The run ended while this conversation was not on screen, so the message queued for the next run " +
                "is back in the composer.");
    return;
  }
  const text = take(c);
  if (text !== null) deps.start(text);
}

export function mountQueue(d: QueueDeps, prompt: HTMLElement): void {
  deps = d;
  line = el("div", { className: "muted chat-queued" });
  line.id = "chat-queued";
  line.hidden = true;
  prompt.before(line);
}
