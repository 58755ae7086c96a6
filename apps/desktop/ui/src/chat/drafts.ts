// What the person typed in the composer and has not sent: one draft per conversation, kept in
// the page's storage across switching conversations, reloads and restarts; sending clears it,
// and a start the program refused puts it back.
// The composer changes only when the conversation on screen does: a redraw for a run's event,
// a card or a notice never touches what is being typed.

const KEY = "mivo.drafts";

function load(): Record<string, string> {
  try {
    const value: unknown = JSON.parse(localStorage.getItem(KEY) ?? "{}");
    return value && typeof value === "object" ? (value as Record<string, string>) : {};
  } catch { return {}; }
}

const drafts = load();

function keep(id: string, text: string): void {
  if (text) drafts[id] = text;
  else delete drafts[id];
  try { localStorage.setItem(KEY, JSON.stringify(drafts)); } catch { /* kept for this page */ }
}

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
  return {
    follow() {
      const id = active();
      if (id === holds) return;
      if (holds) keep(holds, prompt.value);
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
