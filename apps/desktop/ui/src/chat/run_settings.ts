// What every run is sent besides the prompt and the model: the reasoning effort, "think
// harder" and the fast tier, chosen beside the composer as far as the engine and model take
// them; and, in Settings, the context window, automatic compaction and its threshold, the
// gateway's compression ratio, the helpers' limit and whether command output goes to the model
// uncompressed.
import { errorText, invoke } from "../bridge";
import { $, el } from "../dom";
import { drawOwnList } from "./choice_list";
import { type ModelSettings, save, saved, status, store } from "../store";

export interface RunSettings {
  contextWindow: number | null;    // tokens; null: the engine's own
  autoCompact: boolean;
  autoCompactThresholdPct: number;
  compressionRatio: number | null; // null: none sent
  maxHelpers: number | null;       // null: the engine's own (6)
  directRouting: boolean;          // command output goes to the model as it is
}

// Chosen beside the composer, kept for the next runs.
interface RunChoices { effort: string; thorough: boolean; fast: boolean }

interface Capability { effort: boolean; effortCeiling: string | null; effortReason: string | null; fast: boolean; fastReason: string | null }
type Capabilities = Record<"quarle" | "claudeAgent" | "codex", Capability>;

const kDefaults: RunSettings = {
  contextWindow: null, autoCompact: true, autoCompactThresholdPct: 90, compressionRatio: null, maxHelpers: null, directRouting: false,
};
const kEfforts = ["low", "medium", "high", "xhigh"];
const kEffortNames: Record<string, string> = { low: "Low", medium: "Medium", high: "High", xhigh: "Extra high" };

export function runSettings(): RunSettings {
  const s = saved().runSettings as Partial<RunSettings> | undefined;
  return { ...kDefaults, ...(s && typeof s === "object" ? s : {}) };
}

function choices(): RunChoices {
  const s = saved().runChoices as Partial<RunChoices> | undefined;
  return { effort: "", thorough: false, fast: false, ...(s && typeof s === "object" ? s : {}) };
}

// What the engine of `m` takes for its model, once asked; null until then.
let offered: Capability | null = null;

const engineKey = (m: ModelSettings): keyof Capabilities =>
  (m.engine === "claude-code" ? "claudeAgent" : m.engine === "codex" ? "codex" : "quarle");

// The run request's fields from the settings and the composer's choices.
export function runFields(): Record<string, unknown> {
  const s = runSettings();
  const c = choices();
  const fields: Record<string, unknown> = {
    autoCompact: s.autoCompact,
    autoCompactThresholdPct: s.autoCompactThresholdPct,
    directRouting: s.directRouting,
  };
  if (s.contextWindow !== null) { fields.contextWindow = s.contextWindow; fields.contextWindowConfigured = true; }
  if (s.compressionRatio !== null) fields.compressionRatio = s.compressionRatio;
  if (s.maxHelpers !== null) fields.helperLimits = { maxHelpers: s.maxHelpers };
  if (offered?.effort) {
    if (c.effort) fields.reasoningEffort = c.effort;
    if (c.thorough) fields.thoroughReasoning = true;
  }
  if (offered?.fast && c.fast) fields.speed = "fast";
  return fields;
}

// ---- beside the composer ----

const kEngineNames: Record<keyof Capabilities, string> = { quarle: "Vask", claudeAgent: "Claude Agent", codex: "Codex" };

// What is sent where it is not what was chosen: "Think harder" raises a lower level to High on
// every engine, and a level above what the model takes is lowered to its ceiling, as the
// engine lowers it.
function effortSent(c: RunChoices, m: ModelSettings, ceiling: string): string {
  if (c.thorough && c.effort !== "high" && c.effort !== "xhigh")
    return c.effort ? `Think harder sends High effort in place of ${kEffortNames[c.effort]}.` : "Think harder sends High effort.";
  if (kEfforts.indexOf(c.effort) > kEfforts.indexOf(ceiling))
    return `${kEngineNames[engineKey(m)]} sends ${kEffortNames[ceiling]} effort: ${m.model || "this model"} does not take ${kEffortNames[c.effort]}.`;
  return "";
}

function drawChoices(): void {
  const c = choices();
  const effort = $<HTMLSelectElement>("chat-effort");
  const ceiling = kEfforts.indexOf(offered?.effortCeiling ?? "xhigh");
  effort.replaceChildren(el("option", { text: "Default effort" }), ...kEfforts.slice(0, ceiling + 1).map((level) => {
    const o = el("option", { text: `${kEffortNames[level]} effort` });
    o.value = level;
    return o;
  }));
  (effort.firstElementChild as HTMLOptionElement).value = "";
  const canEffort = offered?.effort === true;
  effort.disabled = !canEffort;
  // A level kept from a model that takes more shows as what is sent: the ceiling.
  const kept = kEfforts.indexOf(c.effort);
  effort.value = canEffort && kept >= 0 ? kEfforts[Math.min(kept, ceiling)] : "";
  const thorough = $<HTMLInputElement>("chat-thorough");
  thorough.disabled = !canEffort;
  thorough.checked = canEffort && c.thorough;
  const fast = $<HTMLInputElement>("chat-fast");
  fast.disabled = offered?.fast !== true;
  fast.checked = offered?.fast === true && c.fast;
  const sent = canEffort ? effortSent({ ...c, thorough: thorough.checked }, store.state.model, kEfforts[ceiling]) : "";
  const why = [canEffort ? sent : offered?.effortReason ?? "", offered?.fast ? "" : offered?.fastReason ?? ""].filter(Boolean);
  const note = $("chat-choices-note");
  note.textContent = why.join(" ");
  note.hidden = why.length === 0;
  effort.title = canEffort ? "How much the model reasons before it answers" : offered?.effortReason ?? "";
  $("chat-fast-label").title = offered?.fast ? "The faster, priority tier of the model service" : offered?.fastReason ?? "";
}

let asked = 0;

// Asks what the chosen engine and model take, and offers that.
export async function refreshChoices(): Promise<void> {
  const m = store.state.model;
  const ask = ++asked;
  try {
    const all = await invoke<Capabilities>("engine_capabilities", { provider: m.road === "ollama" ? "ollama" : m.provider, model: m.model,
                                                                    local: m.road === "ollama" });
    if (ask !== asked) return;
    offered = all[engineKey(m)] ?? null;
  } catch (e) {
    if (ask !== asked) return;
    offered = null;
    status(`What the engine takes is not known: ${errorText(e)}`);
  }
  drawChoices();
}

// The choices beside the composer: effort, think harder, fast.
export function composerChoices(): HTMLElement {
  const box = el("span", { className: "chat-choices" });
  box.innerHTML = `
    <select id="chat-effort" aria-label="Reasoning effort"></select>
    <label class="inline" title="Ask for deeper reasoning"><input id="chat-thorough" type="checkbox"> Think harder</label>
    <label id="chat-fast-label" class="inline"><input id="chat-fast" type="checkbox"> Fast</label>
    <span id="chat-choices-note" class="muted" hidden></span>`;
  const keep = () => {
    const c: RunChoices = {
      effort: $<HTMLSelectElement>("chat-effort").value,
      thorough: $<HTMLInputElement>("chat-thorough").checked,
      fast: $<HTMLInputElement>("chat-fast").checked,
    };
    save({ runChoices: c });
    drawChoices();
  };
  box.addEventListener("change", keep);
  drawOwnList(box.querySelector<HTMLSelectElement>("#chat-effort")!);
  store.on("model", () => void refreshChoices());
  queueMicrotask(() => void refreshChoices());
  return box;
}

// ---- in Settings ----

// A whole number from `id` within [low, high], written in digits only ("12k", "1e5" and "3x" are
// not), null when the field is empty; a text for a bad one.
function whole(id: string, low: number, high: number, what: string): number | null | string {
  const text = $<HTMLInputElement>(id).value.trim();
  if (!text) return null;
  const n = /^\d+$/.test(text) ? Number(text) : NaN;
  return Number.isInteger(n) && n >= low && n <= high ? n
    : `${what} must be a whole number from ${low.toLocaleString("en")} to ${high.toLocaleString("en")}, in digits only.`;
}

// A decimal number written with a point ("0.5", ".25", "1"), or null for an empty field;
// undefined for anything else ("0,5", "1e-1", "half").
function decimal(id: string): number | null | undefined {
  const text = $<HTMLInputElement>(id).value.trim();
  if (!text) return null;
  return /^(\d+(\.\d*)?|\.\d+)$/.test(text) ? Number(text) : undefined;
}

function showSettings(s: RunSettings): void {
  $<HTMLInputElement>("run-context-window").value = s.contextWindow === null ? "" : String(s.contextWindow);
  $<HTMLInputElement>("run-auto-compact").checked = s.autoCompact;
  $<HTMLInputElement>("run-compact-at").value = String(s.autoCompactThresholdPct);
  $<HTMLInputElement>("run-compact-at").disabled = !s.autoCompact;
  $<HTMLInputElement>("run-compression").value = s.compressionRatio === null ? "" : String(s.compressionRatio);
  $<HTMLInputElement>("run-helpers").value = s.maxHelpers === null ? "" : String(s.maxHelpers);
  $<HTMLInputElement>("run-direct").checked = s.directRouting;
}

function saveSettings(): void {
  const out = $("run-settings-note");
  const windowSize = whole("run-context-window", 1000, 4_294_967_295, "The context window");
  const at = whole("run-compact-at", 50, 95, "The compaction threshold");
  const helpers = whole("run-helpers", 1, 12, "The helpers' limit");
  const ratio = decimal("run-compression");
  const bad = [windowSize, at, helpers].find((v) => typeof v === "string") as string | undefined
    ?? (ratio !== null && !(ratio !== undefined && ratio > 0 && ratio <= 1)
      ? "The compression ratio must be a number above 0 and at most 1, written with a point, such as 0.5." : undefined);
  if (bad) { out.textContent = bad; out.className = "warn"; return; }
  const s: RunSettings = {
    contextWindow: windowSize as number | null,
    autoCompact: $<HTMLInputElement>("run-auto-compact").checked,
    autoCompactThresholdPct: (at as number | null) ?? kDefaults.autoCompactThresholdPct,
    compressionRatio: ratio ?? null,
    maxHelpers: helpers as number | null,
    directRouting: $<HTMLInputElement>("run-direct").checked,
  };
  save({ runSettings: s });
  showSettings(s);
  out.textContent = "Saved: the next runs use these.";
  out.className = "muted";
  store.emit("runSettings:saved", null);
}

declare module "../store" {
  interface AppEvents { "runSettings:saved": null }
}

// The Settings section of what runs are sent.
export function runSettingsSection(): HTMLElement {
  const section = el("section");
  section.id = "run-settings";
  // Text fields: a number field hands the page "" for what it cannot read ("12k"), which would
  // pass for an empty field and so for the default.
  section.innerHTML = `
    <h2>Runs</h2>
    <label>Context window (tokens) <input id="run-context-window" type="text" inputmode="numeric" placeholder="the engine's own"></label>
    <label class="inline"><input id="run-auto-compact" type="checkbox"> Compact the context by itself when it fills up</label>
    <label>Compact at (per cent of the window, 50 to 95) <input id="run-compact-at" type="text" inputmode="numeric"></label>
    <label>Compression ratio sent to the gateway (above 0, at most 1) <input id="run-compression" type="text" inputmode="decimal" placeholder="none"></label>
    <label>Helpers a run may start (1 to 12) <input id="run-helpers" type="text" inputmode="numeric" placeholder="6"></label>
    <label class="inline"><input id="run-direct" type="checkbox"> Send command output to the model uncompressed (a long output is still cut to fit the context, and marked cut)</label>
    <div class="row"><button id="run-settings-save" type="button">Save</button><span id="run-settings-note" class="muted"></span></div>`;
  queueMicrotask(() => {
    showSettings(runSettings());
    $("run-auto-compact").addEventListener("change", () => {
      $<HTMLInputElement>("run-compact-at").disabled = !$<HTMLInputElement>("run-auto-compact").checked;
    });
    $("run-settings-save").addEventListener("click", saveSettings);
  });
  return section;
}
