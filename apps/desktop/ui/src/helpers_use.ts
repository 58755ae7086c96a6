// Helpers (Settings): whether a run of the built-in engine may hand work to helper sub-agents
// (the `agent` tool: explore and plan helpers, and background agents the model starts). Off
// unless chosen; kept in the page's own storage and carried by every run request.
import { $, el } from "./dom";
import { save, saved, status } from "./store";

export function helpersOn(): boolean {
  return saved().helpers === true;
}

// The Settings section: one choice, in use from the next run once changed.
export function mountHelpersSetting(parent: HTMLElement): void {
  const section = el("section");
  section.innerHTML = `
    <h2>Helpers</h2>
    <label class="row"><input id="settings-helpers" type="checkbox"> Let Vask hand work to helpers</label>
    <div class="muted">Helpers explore or plan with a fresh context of their own, and can go on as background
      agents. Only the built-in engine uses them, in Agent and Build mode, in a trusted folder.</div>`;
  parent.append(section);
  const box = $<HTMLInputElement>("settings-helpers");
  box.checked = helpersOn();
  box.addEventListener("change", () => {
    save({ helpers: box.checked });
    status(box.checked ? "Helpers are on for the next runs." : "Helpers are off for the next runs.");
  });
}
