// The conversation with the agent: start built-in runs and follow their events, answer
// approvals and questions, cancel, and catch up with the run after a reload.
import { errorText, invoke, listen } from "../bridge";
import { $, button, el } from "../dom";
import { save, saved, store } from "../store";
import type { View } from "../view";

interface RunEvent {
  type: string;
  seq?: number;
  payload?: Record<string, unknown>;
}

interface Question {
  header: string;
  question: string;
  options?: { label: string }[];
}

const state = {
  conversationId: null as string | null,
  runId: null as string | null,  // the run this page is following
  lastSeq: 0,
  streaming: null as HTMLElement | null,  // the message element text deltas go to
};

const str = (v: unknown): string => (typeof v === "string" ? v : "");

function add(kind: string, text: string): HTMLElement {
  const msg = el("div", { className: "msg " + kind, text });
  $("log").appendChild(msg);
  msg.scrollIntoView({ block: "end" });
  return msg;
}

function running(on: boolean): void {
  $<HTMLButtonElement>("send").disabled = on;
  $<HTMLButtonElement>("cancel").disabled = !on;
}

function runRequest(prompt: string): Record<string, unknown> {
  const m = store.state.model;
  const request: Record<string, unknown> = {
    runId: crypto.randomUUID(),
    conversationId: state.conversationId,
    mode: $<HTMLSelectElement>("mode").value,
    prompt,
    model: { provider: m.road === "ollama" ? "ollama" : m.provider, model: m.model, temperature: 0 },
    engine: "quarle",
    permissions: { approvalLevel: m.level },
    allowUserQuestions: true,
  };
  if (store.state.folder) request.workspaceRoot = store.state.folder;
  if (m.road === "ollama") {
    request.localRuntime = { baseUrl: m.ollama, numCtx: 8192, maxOutputTokens: 4096, maxTurns: 25 };
  } else if (m.gateway) {
    request.proxyBaseUrl = m.gateway;
  }
  return request;
}

async function startRun(prompt: string): Promise<void> {
  if (!state.conversationId) state.conversationId = crypto.randomUUID();
  const request = runRequest(prompt);
  state.runId = request.runId as string;
  state.lastSeq = 0;
  state.streaming = null;
  save({ conversationId: state.conversationId, runId: state.runId });
  add("user", prompt);
  running(true);
  try {
    await invoke("run_start", { request });
  } catch (e) {
    add("error", errorText(e));
    running(false);
  }
}

function pendingCard(id: string): HTMLElement {
  const card = el("div", { className: "card" });
  card.dataset.id = id;
  $("pending").appendChild(card);
  return card;
}

function removeCard(id: string): void {
  for (const card of $("pending").querySelectorAll<HTMLElement>(".card")) if (card.dataset.id === id) card.remove();
}

function showApproval(p: Record<string, unknown>): void {
  const id = str(p.tool_call_id);
  const card = pendingCard(id);
  card.appendChild(el("div", { text: `Allow ${str(p.name) || str(p.tool)}? ${p.arguments ? JSON.stringify(p.arguments) : ""}` }));
  const approve = (approved: boolean, scope?: string) => async () => {
    const args: Record<string, unknown> = { runId: p.run_id, toolCallId: id, approved };
    if (scope) args.scope = scope;
    try { await invoke("run_approve", args); } catch (e) { add("error", errorText(e)); }
    removeCard(id);
  };
  card.appendChild(el("div", { className: "row" },
    button("Allow", approve(true), true), button("Allow for session", approve(true, "allow_session")),
    button("Deny", approve(false))));
}

function showQuestions(p: Record<string, unknown>): void {
  const id = str(p.tool_call_id);
  const card = pendingCard(id);
  const inputs: { header: string; select: HTMLSelectElement }[] = [];
  for (const q of (p.questions as Question[] | undefined) ?? []) {
    const select = el("select");
    for (const o of q.options ?? []) {
      const option = el("option", { text: o.label });
      option.value = o.label;
      select.appendChild(option);
    }
    card.appendChild(el("label", { text: q.question }, select));
    inputs.push({ header: q.header, select });
  }
  const answer = (skipped: boolean) => async () => {
    const args: Record<string, unknown> = { runId: p.run_id, toolCallId: id };
    if (skipped) args.skipped = true;
    else args.answers = inputs.map((i) => ({ header: i.header, selected: [i.select.value] }));
    try { await invoke("run_answer", args); } catch (e) { add("error", errorText(e)); }
    removeCard(id);
  };
  card.appendChild(el("div", { className: "row" }, button("Answer", answer(false), true), button("Skip", answer(true))));
}

function onEvent(e: RunEvent): void {
  const p = e.payload ?? {};
  if (!state.runId || p.run_id !== state.runId) return;
  if (typeof e.seq === "number") {
    if (e.seq <= state.lastSeq) return;
    state.lastSeq = e.seq;
  }
  switch (e.type) {
    case "text_delta":
      if (!state.streaming) state.streaming = add("assistant", "");
      state.streaming.textContent += str(p.text);
      break;
    case "tool_start":
      state.streaming = null;
      add("tool", `▸ ${str(p.tool) || str(p.name) || "tool"}`);
      break;
    case "tool_end":
      add("tool", (p.ok === false ? "✗ " : "✓ ") + (str(p.result_preview) || str(p.summary)));
      break;
    case "approval_required": showApproval(p); break;
    case "user_input_required": showQuestions(p); break;
    case "user_input_resolved": removeCard(str(p.tool_call_id)); break;
    case "run_error":
      add("error", str(p.message) || str(p.code) || "The run failed.");
      finishRun();
      break;
    case "run_complete":
      finishRun();
      break;
    default: break;
  }
}

function finishRun(): void {
  state.streaming = null;
  $("pending").textContent = "";
  running(false);
  save({ runId: null });
}

// After a reload: catch up with the run this page followed.
async function reattach(): Promise<void> {
  const s = saved();
  state.conversationId = typeof s.conversationId === "string" ? s.conversationId : null;
  if (typeof s.runId !== "string") return;
  state.runId = s.runId;
  try {
    const [run] = await invoke<{ known: boolean; state: string; events: RunEvent[] }[]>(
      "run_attach", { runs: [{ runId: s.runId }] });
    if (!run || !run.known) { save({ runId: null }); state.runId = null; return; }
    running(run.state === "running");
    for (const event of run.events) onEvent(event);
    if (run.state !== "running") finishRun();
  } catch (e) { store.set({ status: errorText(e) }); }
}

export const view: View = {
  id: "chat",
  title: "Chat",
  order: 10,
  mount(root) {
    root.innerHTML = `
      <div id="log" aria-live="polite"></div>
      <div id="pending"></div>
      <form id="composer">
        <textarea id="prompt" rows="3" placeholder="Ask the agent to do something in the project"></textarea>
        <div class="row">
          <select id="mode"><option value="agent">Agent</option><option value="ask">Ask</option><option value="chat">Chat</option></select>
          <button id="send" type="submit">Run</button>
          <button id="cancel" type="button" disabled>Cancel</button>
        </div>
      </form>`;
    $("composer").addEventListener("submit", (ev) => {
      ev.preventDefault();
      const prompt = $<HTMLTextAreaElement>("prompt").value.trim();
      if (!prompt) return;
      $<HTMLTextAreaElement>("prompt").value = "";
      void startRun(prompt);
    });
    $("cancel").addEventListener("click", async () => {
      if (!state.conversationId) return;
      try { await invoke("run_cancel", { conversationId: state.conversationId }); } catch (e) { add("error", errorText(e)); }
    });
    listen<RunEvent>("agent://app", onEvent);
    void reattach();
    return { state, startRun };
  },
};
