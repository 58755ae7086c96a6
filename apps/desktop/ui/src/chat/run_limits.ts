// The limits a background agent started from the composer runs under: a cost in dollars, a
// number of tool calls and a time in minutes, shown with the agents' usual limits ($2.00 and 60
// tool calls, no time limit) until the person changes them; their last values are kept across
// restarts. An empty field is no limit of that kind; anything else that is not an amount above 0
// and within what the program can count is refused in words, and the agent is not started.
import { $, el } from "../dom";
import { save, saved } from "../store";

// A kind left out has no limit.
export interface RunLimits {
  maxUsdMicros?: number;
  maxSteps?: number;
  maxSecs?: number;
}

const kFields = [
  { id: "limit-cost", label: "Cost limit ($)", value: "2.00", title: "Stop the agent once its cost reaches this many US dollars" },
  { id: "limit-steps", label: "Tool calls", value: "60", title: "Stop the agent after this many tool calls" },
  { id: "limit-minutes", label: "Time limit (minutes)", value: "", title: "Stop the agent after this many minutes" },
];

// The most each field takes: counted exactly by the page and within the program's whole numbers.
const kMostDollars = 1_000_000_000;
const kMostMinutes = 1_000_000_000;

// What the fields held when last changed, by field id.
function kept(): Record<string, string> {
  const value = saved().runLimits;
  return value && typeof value === "object" ? (value as Record<string, string>) : {};
}

// The fields, under a heading that says what they are for.
export function limitsRow(): HTMLElement {
  const row = el("div", { className: "row" });
  row.id = "chat-limits";
  row.append(el("span", { className: "muted", text: "Background limits (empty: none):" }));
  const last = kept();
  for (const f of kFields) {
    const input = el("input");
    input.id = f.id;
    input.type = "text";
    input.inputMode = "decimal";
    input.size = 6;
    input.value = typeof last[f.id] === "string" ? last[f.id] : f.value;
    input.title = f.title;
    input.addEventListener("input", () => save({ runLimits: { ...kept(), [f.id]: input.value } }));
    // Enter here is not a Run of the composer's request.
    input.addEventListener("keydown", (ev) => { if (ev.key === "Enter") ev.preventDefault(); });
    const label = el("label", { text: `${f.label} ` });
    label.append(input);
    row.append(label);
  }
  return row;
}

function field(id: string): string {
  return $<HTMLInputElement>(id).value.trim();
}

// A plain decimal number above 0 ("1.5", "60"), or null for an empty field; undefined when it is
// neither.
function amount(text: string): number | null | undefined {
  if (text === "") return null;
  if (!/^\d+(\.\d+)?$|^\.\d+$/.test(text)) return undefined;
  const n = Number(text);
  return Number.isFinite(n) && n > 0 ? n : undefined;
}

// The limits the fields hold, or the words that say what is wrong with them.
export function readLimits(): { limits: RunLimits } | { error: string } {
  const cost = amount(field("limit-cost"));
  if (cost === undefined || (cost !== null && (Math.round(cost * 1e6) < 1 || cost > kMostDollars)))
    return { error: "The cost limit must be an amount in dollars above 0 and at most 1,000,000,000, such as 2.00, or empty for none." };
  const steps = amount(field("limit-steps"));
  if (steps === undefined || (steps !== null && (!Number.isInteger(steps) || steps > 4294967295)))
    return { error: "The tool call limit must be a whole number above 0 and at most 4,294,967,295, such as 60, or empty for none." };
  const minutes = amount(field("limit-minutes"));
  if (minutes === undefined || (minutes !== null && (Math.round(minutes * 60) < 1 || minutes > kMostMinutes)))
    return { error: "The time limit must be a number of minutes above 0 and at most 1,000,000,000, such as 30, or empty for none." };
  const limits: RunLimits = {};
  if (cost !== null) limits.maxUsdMicros = Math.round(cost * 1e6);
  if (steps !== null) limits.maxSteps = steps;
  if (minutes !== null) limits.maxSecs = Math.round(minutes * 60);
  return { limits };
}
