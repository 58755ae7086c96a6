// Background agents: each agent the model or the chat's "Run in background" started, with its
// state, cost and steps; stop one that runs, forget one that ended, read its events and its
// whole record. The list is read when the view comes on screen (all agents, or the open
// project's) and then follows "bg-agent://changed" (every record change the program reports).
import { errorText, invoke, listen } from "../bridge";
import { $, button, el } from "../dom";
import { status, store } from "../store";
import type { View } from "../view";

interface AgentRecord {
  id: string;
  title: string;
  state: string;
  kind: string | null;
  costUsdMicros: number;
  steps: number;
  createdAt: number;
  error: string | null;
  lastNote: string | null;
  projectRoot: string;
}

interface AgentEvents {
  events: { seq: number; type: string; payload: Record<string, unknown> }[];
  truncated: boolean;
}

const active = new Set(["queued", "running", "awaiting_approval", "awaiting_input"]);
const agents = new Map<string, AgentRecord>();

function eventLine(e: AgentEvents["events"][number]): string {
  const p = e.payload ?? {};
  const detail = typeof p.text === "string" ? p.text : typeof p.message === "string" ? p.message
    : typeof p.name === "string" ? p.name : "";
  return `${e.seq} ${e.type}${detail ? ": " + detail : ""}`;
}

async function showEvents(id: string): Promise<void> {
  try {
    const got = await invoke<AgentEvents>("bg_agent_events", { id });
    const lines = got.events.map(eventLine);
    if (got.truncated) lines.unshift("(older events were left out)");
    $("agents-events").textContent = lines.length ? lines.join("\n") : "No events.";
  } catch (e) { status(errorText(e)); }
}

function projectOnly(): string | null {
  return $<HTMLInputElement>("agents-project-only").checked && store.state.folder ? store.state.folder : null;
}

async function refresh(): Promise<void> {
  try {
    const listed = await invoke<AgentRecord[]>("bg_agent_list", { projectRoot: projectOnly() });
    agents.clear();
    for (const a of listed) agents.set(a.id, a);
    render();
  } catch (e) { status(errorText(e)); }
}

async function showDetails(id: string): Promise<void> {
  try {
    const record = await invoke<Record<string, unknown>>("bg_agent_get", { id });
    const lines = Object.entries(record).filter(([, v]) => v !== null && v !== undefined)
      .map(([k, v]) => `${k}: ${typeof v === "object" ? JSON.stringify(v) : String(v)}`);
    $("agents-details").textContent = lines.join("\n");
  } catch (e) { status(errorText(e)); }
}

async function act(command: "bg_agent_stop" | "bg_agent_forget", id: string): Promise<void> {
  try {
    await invoke(command, { id });
    if (command === "bg_agent_forget") {
      agents.delete(id);
      render();
    }
  } catch (e) { status(errorText(e)); }
}

function render(): void {
  const list = $("agents-list");
  list.replaceChildren();
  const sorted = [...agents.values()].sort((a, b) => a.createdAt - b.createdAt || a.id.localeCompare(b.id));
  if (!sorted.length) list.append(el("p", { text: "No background agents." }));
  for (const a of sorted) {
    const row = el("div", { className: "row" });
    row.dataset.agent = a.id;
    const cost = `$${(a.costUsdMicros / 1e6).toFixed(2)}`;
    row.append(el("span", { className: "agents-title", text: a.title }),
      el("span", { className: "agents-state", text: a.state }),
      el("span", { text: `${cost}, ${a.steps} step(s)` }));
    if (a.error) row.append(el("span", { className: "agents-error", text: a.error }));
    row.append(button("Details", () => void showDetails(a.id)), button("Events", () => void showEvents(a.id)));
    if (active.has(a.state)) row.append(button("Stop", () => void act("bg_agent_stop", a.id)));
    else row.append(button("Forget", () => void act("bg_agent_forget", a.id)));
    list.append(row);
  }
}

export const view: View = {
  id: "agents",
  title: "Background agents",
  order: 40,
  mount(root) {
    root.innerHTML = `<div class="row"><button id="agents-refresh" type="button">Refresh</button>
        <label><input id="agents-project-only" type="checkbox"> This project only</label></div>
      <div id="agents-list"></div>
      <div class="row"><label>Run at once <input id="agents-parallel" type="number" min="1" max="8" value="5"></label>
        <button id="agents-parallel-set" type="button">Set</button></div>
      <pre id="agents-details"></pre>
      <pre id="agents-events"></pre>`;
    $("agents-refresh").addEventListener("click", () => void refresh());
    $("agents-project-only").addEventListener("change", () => void refresh());
    $("agents-parallel-set").addEventListener("click", async () => {
      const n = Math.max(0, Math.floor(Number($<HTMLInputElement>("agents-parallel").value) || 0));
      try { await invoke("bg_agent_set_max_parallel", { n }); } catch (e) { status(errorText(e)); }
    });
    listen<AgentRecord>("bg-agent://changed", (record) => {
      const only = projectOnly();
      if (only !== null && record.projectRoot.replace(/\/+$/, "") !== only.replace(/\/+$/, "")) return;
      agents.set(record.id, record);
      render();
    });
    render();
    return { agents };
  },
  shown() { void refresh(); },
};
