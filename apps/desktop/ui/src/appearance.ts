// Appearance (Settings): colour theme, accent colour and density, kept by the program so that
// they survive a restart and a reload; every other key of the record is sent back unchanged.
import { errorText, invoke } from "./bridge";
import { $ } from "./dom";
import { save, saved, status, store } from "./store";
import "./appearance.css";

interface AppSettings { theme: string; accent: string; density: string; [key: string]: unknown }

const choices = {
  theme: [["light", "Light"], ["dark", "Dark"]],
  accent: [["ember", "Ember"], ["sea", "Sea"], ["moss", "Moss"], ["plum", "Plum"]],
  density: [["default", "Default"], ["compact", "Compact"]],
} as const;
type Key = keyof typeof choices;
const keys = Object.keys(choices) as Key[];

// What the program last said (or the defaults until it answers).
let current: AppSettings = { theme: "light", accent: "ember", density: "default" };

function apply(s: { accent?: unknown; density?: unknown }): void {
  const root = document.documentElement.dataset;
  root.accent = typeof s.accent === "string" ? s.accent : "ember";
  root.density = typeof s.density === "string" ? s.density : "default";
}

// The first frame already has the accent and density of the last session.
apply(saved().appearance as Record<string, unknown> ?? {});

function adopt(s: AppSettings): void {
  current = s;
  apply(s);
  save({ appearance: { accent: s.accent, density: s.density }, theme: s.theme });
  store.set({ theme: s.theme });
  for (const key of keys) {
    const select = $<HTMLSelectElement>(`appearance-${key}`);
    if (![...select.options].some((o) => o.value === s[key])) select.append(new Option(s[key], s[key]));
    select.value = s[key];
  }
}

// Choices are saved one after another, each as the form stood when it was made, so the program
// keeps the last one and an earlier answer never undoes a later choice on the form.
let saving: Promise<void> = Promise.resolve();
let queued = 0;

function saveChoice(next: AppSettings): void {
  queued += 1;
  saving = saving.then(async () => {
    let failure: string | null = null;
    try {
      await invoke("settings_set", { settings: next });
      current = next;
    } catch (e) {
      failure = errorText(e);
    }
    queued -= 1;
    if (queued === 0) adopt(current);
    status(failure === null ? "Appearance saved." : `Not saved: ${failure}`);
  });
}

export function mountAppearance(root: HTMLElement): void {
  root.innerHTML = `<h2>Appearance</h2>
    <div class="row">${keys.map((key) => `<label>${key[0].toUpperCase() + key.slice(1)}
      <select id="appearance-${key}">${choices[key].map(([v, l]) => `<option value="${v}">${l}</option>`).join("")}</select></label>`).join("")}
    </div>`;
  for (const key of keys) {
    $(`appearance-${key}`).addEventListener("change", () => {
      // All three as the form shows them: a change made while the last one is saved keeps it.
      const next: AppSettings = { ...current };
      for (const k of keys) next[k] = $<HTMLSelectElement>(`appearance-${k}`).value;
      saveChoice(next);
    });
  }
  void invoke<AppSettings>("settings_get").then(adopt).catch((e) => status(errorText(e)));
}
