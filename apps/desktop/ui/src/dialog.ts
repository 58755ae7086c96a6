// The program's own question box: a modal <dialog> with a title, a sentence and a row of buttons.
// A page's script must never reach window.confirm: WebKit titles that box with the page's address,
// and a person cannot tell whose question it is.
import { el } from "./dom";

export interface Choice<T extends string> {
  id: T;                 // what ask() resolves with; the button is #dialog-<id>
  label: string;
  primary?: boolean;     // drawn as the main action
}

let open: HTMLDialogElement | null = null;

// Shows `text` under `title` and resolves with the id of the button pressed. Escape, or another
// question asked before this one is answered, resolves with `cancel` (the last choice unless named),
// which also has the keyboard focus.
export function ask<T extends string>(title: string, text: string, choices: Choice<T>[], cancel?: T): Promise<T> {
  const fallback = cancel ?? choices[choices.length - 1].id;
  if (open) open.close("__replaced");
  const box = el("dialog", { className: "ask" });
  box.id = "dialog";
  box.append(el("h2", { text: title }), el("p", { text }));
  const row = el("div", { className: "row" });
  box.append(row);
  document.body.append(box);
  open = box;
  return new Promise<T>((resolve) => {
    let answer: T = fallback;
    for (const choice of choices) {
      const b = el("button", { text: choice.label, className: choice.primary ? "primary" : "" });
      b.type = "button";
      b.id = `dialog-${choice.id}`;
      b.addEventListener("click", () => { answer = choice.id; box.close(); });
      row.append(b);
    }
    box.addEventListener("close", () => {
      if (open === box) open = null;
      box.remove();
      resolve(answer);
    });
    box.showModal();
    // The safe choice holds the keyboard focus, so that an Enter meant for something else (or
    // pressed by habit) never carries out what the question is about.
    row.querySelector<HTMLButtonElement>(`#dialog-${CSS.escape(fallback)}`)?.focus();
  });
}

// Yes or no for an action that cannot be undone: resolves true only when `action` is pressed.
export async function confirmAction(title: string, text: string, action: string): Promise<boolean> {
  const answer = await ask(title, text, [{ id: "cancel", label: "Cancel" }, { id: "ok", label: action, primary: true }], "cancel");
  return answer === "ok";
}
