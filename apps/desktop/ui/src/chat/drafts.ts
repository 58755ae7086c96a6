// What the person typed in the composer and has not sent: one draft per conversation, kept by
// the program across switching conversations, reloads and restarts (not in the page's own
// storage, which is not encrypted and keeps what was deleted from it in its files for a while);
// sending clears it, and a start the program refused puts it back.
// The composer changes only when the conversation on screen does: a redraw for a run's event,
// a card or a notice never touches what is being typed.
import { keepDraft, keptDrafts } from "./conversations";

// Where the page kept the drafts before the program did: moved over once.
const PAGE_COPY_KEY = "mivo.drafts";

function pageCopy(): Record<string, string> {
  try {
    const value: unknown = JSON.parse(localStorage.getItem(PAGE_COPY_KEY) ?? "{}");
    return value && typeof value === "object" ? (value as Record<string, string>) : {};
  } catch { return {}; }
}

const drafts: Record<string, string> = {};
// Conversations whose draft changed here before the program's drafts came.
const changed = new Set<string>();

function keep(id: string, text: string): void {
  if (text) drafts[id] = text;
  else delete drafts[id];
  changed.add(id);
  keepDraft(id, text);
}

// Settles once the program's drafts are here (and the page's own copy moved over).
const loaded: Promise<void> = (async () => {
  const copy = pageCopy();
  const kept = await keptDrafts();
  for (const [id, text] of Object.entries({ ...copy, ...kept })) {
    if (changed.has(id) || typeof text !== "string" || !text) continue;
    drafts[id] = text;
    if (kept && !(id in kept)) keepDraft(id, text);
  }
  // While the program's own cannot be read, the copy stays as it is.
  if (kept) localStorage.removeItem(PAGE_COPY_KEY);
})();

export interface Composer {
  // The conversation on screen may have changed: the composer shows its draft.
  follow(): void;
  // The composer's text was sent (or a conversation went): its draft is cleared.
  sent(): void;
  forget(id: string): void;
  // A start of `text`, typed for conversation `id`, was refused: the text comes back to be
  // sent again, unless something else was typed there meanwhile.
  refused(id: string, text: string): void;
  // `text`, held for conversation `id`, comes back to its composer ahead of what is typed there.
  putBack(id: string, text: string): void;
}

// `prompt` keeps the draft of the conversation `active` names.
export function composerDrafts(prompt: HTMLTextAreaElement, active: () => string | null): Composer {
  let holds: string | null = null;  // the conversation whose draft the composer shows
  prompt.addEventListener("input", () => { if (holds) keep(holds, prompt.value); });
  // The drafts came: the composer shows its conversation's, unless something was typed meanwhile.
  void loaded.then(() => { if (holds && !prompt.value && !changed.has(holds)) prompt.value = drafts[holds] ?? ""; });
  return {
    follow() {
      const id = active();
      if (id === holds) return;
      // Kept only when it changed: before the drafts came, an empty composer is no empty draft.
      if (holds && prompt.value !== (drafts[holds] ?? "")) keep(holds, prompt.value);
      holds = id;
      prompt.value = id ? drafts[id] ?? "" : "";
    },
    sent() {
      prompt.value = "";
      if (holds) keep(holds, "");
    },
    forget(id: string) { keep(id, ""); },
    refused(id: string, text: string) {
      if (id === holds) {
        if (prompt.value.trim()) return;
        prompt.value = text;
      } else if (drafts[id]) return;
      keep(id, text);
    },
    putBack(id: string, text: string) {
      const typed = id === holds ? prompt.value : drafts[id] ?? "";
      const joined = typed.trim() ? `${text}\n\n${typed}` : text;
      if (id === holds) prompt.value = joined;
      keep(id, joined);
    },
  };
}
