// The desktop page: pick and trust a project folder, sign in, choose a model (a gateway or a
// local Ollama model), start built-in runs and follow their events, answer approvals and
// questions, cancel, and catch up with runs after a reload.
"use strict";

const mivo = window.__mivo;
const $ = (id) => document.getElementById(id);
const STORE = "mivo.page";

const state = {
  conversationId: null,
  runId: null,       // the run this page is following
  lastSeq: 0,
  streaming: null,   // the message element text deltas go to
};

function uuid() { return crypto.randomUUID(); }

function errorText(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string") return e.message;
  if (e && e.message && typeof e.message.message === "string") return e.message.message;
  return JSON.stringify(e);
}

function status(text) { $("status").textContent = text || ""; }

function saved() {
  try { return JSON.parse(localStorage.getItem(STORE)) || {}; } catch (_) { return {}; }
}
function save(patch) { localStorage.setItem(STORE, JSON.stringify(Object.assign(saved(), patch))); }

function add(kind, text) {
  const el = document.createElement("div");
  el.className = "msg " + kind;
  el.textContent = text;
  $("log").appendChild(el);
  el.scrollIntoView({ block: "end" });
  return el;
}

function running(on) {
  $("send").disabled = on;
  $("cancel").disabled = !on;
}

// ---- settings of the side panel ----

function readModel() {
  return {
    road: $("road").value, provider: $("provider").value.trim(), model: $("model").value.trim(),
    gateway: $("gateway").value.trim(), ollama: $("ollama").value.trim(), level: $("level").value,
  };
}

function showRoad() {
  const ollama = $("road").value === "ollama";
  $("gateway-row").hidden = ollama;
  $("ollama-row").hidden = !ollama;
}

async function loadSettings() {
  const s = saved();
  $("folder").value = s.folder || "";
  const m = s.model || {};
  for (const key of ["road", "provider", "model", "gateway", "ollama", "level"]) {
    if (m[key] !== undefined) $(key).value = m[key];
  }
  showRoad();
  try {
    const app = await mivo.invoke("settings_get", {});
    document.documentElement.dataset.theme = app.theme;
  } catch (e) { status(errorText(e)); }
}

async function refreshAccount() {
  try {
    await mivo.invoke("agent_auth_get_tokens", {});
    $("account").textContent = "Signed in";
  } catch (_) {
    $("account").textContent = "Signed out";
  }
}

// ---- runs ----

function runRequest(prompt) {
  const m = readModel();
  const request = {
    runId: uuid(),
    conversationId: state.conversationId,
    mode: $("mode").value,
    prompt,
    model: { provider: m.road === "ollama" ? "ollama" : m.provider, model: m.model, temperature: 0 },
    engine: "quarle",
    permissions: { approvalLevel: m.level },
    allowUserQuestions: true,
  };
  const folder = $("folder").value.trim();
  if (folder) request.workspaceRoot = folder;
  if (m.road === "ollama") {
    request.localRuntime = { baseUrl: m.ollama, numCtx: 8192, maxOutputTokens: 4096, maxTurns: 25 };
  } else if (m.gateway) {
    request.proxyBaseUrl = m.gateway;
  }
  return request;
}

async function startRun(prompt) {
  if (!state.conversationId) state.conversationId = uuid();
  const request = runRequest(prompt);
  state.runId = request.runId;
  state.lastSeq = 0;
  state.streaming = null;
  save({ conversationId: state.conversationId, runId: state.runId });
  add("user", prompt);
  running(true);
  try {
    await mivo.invoke("run_start", { request });
  } catch (e) {
    add("error", errorText(e));
    running(false);
  }
}

function pendingCard(id) {
  const card = document.createElement("div");
  card.className = "card";
  card.dataset.id = id;
  $("pending").appendChild(card);
  return card;
}

function removeCard(id) {
  for (const card of $("pending").querySelectorAll(".card")) if (card.dataset.id === id) card.remove();
}

function button(label, onClick, primary) {
  const b = document.createElement("button");
  b.textContent = label;
  if (primary) b.className = "primary";
  b.addEventListener("click", onClick);
  return b;
}

function showApproval(p) {
  const card = pendingCard(p.tool_call_id);
  const text = document.createElement("div");
  text.textContent = `Allow ${p.name || p.tool}? ${p.arguments ? JSON.stringify(p.arguments) : ""}`;
  card.appendChild(text);
  const approve = (approved, scope) => async () => {
    const args = { runId: p.run_id, toolCallId: p.tool_call_id, approved };
    if (scope) args.scope = scope;
    try { await mivo.invoke("run_approve", args); } catch (e) { add("error", errorText(e)); }
    removeCard(p.tool_call_id);
  };
  const row = document.createElement("div");
  row.className = "row";
  row.append(button("Allow", approve(true), true), button("Allow for session", approve(true, "allow_session")),
             button("Deny", approve(false)));
  card.appendChild(row);
}

function showQuestions(p) {
  const card = pendingCard(p.tool_call_id);
  const inputs = [];
  for (const q of p.questions || []) {
    const label = document.createElement("label");
    label.textContent = q.question;
    const select = document.createElement("select");
    for (const o of q.options || []) {
      const option = document.createElement("option");
      option.value = o.label;
      option.textContent = o.label;
      select.appendChild(option);
    }
    label.appendChild(select);
    card.appendChild(label);
    inputs.push({ header: q.header, select });
  }
  const answer = (skipped) => async () => {
    const args = { runId: p.run_id, toolCallId: p.tool_call_id };
    if (skipped) args.skipped = true;
    else args.answers = inputs.map((i) => ({ header: i.header, selected: [i.select.value] }));
    try { await mivo.invoke("run_answer", args); } catch (e) { add("error", errorText(e)); }
    removeCard(p.tool_call_id);
  };
  const row = document.createElement("div");
  row.className = "row";
  row.append(button("Answer", answer(false), true), button("Skip", answer(true)));
  card.appendChild(row);
}

function onEvent(e) {
  const p = e.payload || {};
  if (!state.runId || p.run_id !== state.runId) return;
  if (typeof e.seq === "number") {
    if (e.seq <= state.lastSeq) return;
    state.lastSeq = e.seq;
  }
  switch (e.type) {
    case "text_delta":
      if (!state.streaming) state.streaming = add("assistant", "");
      state.streaming.textContent += p.text || "";
      break;
    case "tool_start":
      state.streaming = null;
      add("tool", `▸ ${p.tool || p.name || "tool"}`);
      break;
    case "tool_end":
      add("tool", (p.ok === false ? "✗ " : "✓ ") + (p.result_preview || p.summary || ""));
      break;
    case "approval_required": showApproval(p); break;
    case "user_input_required": showQuestions(p); break;
    case "user_input_resolved": removeCard(p.tool_call_id); break;
    case "run_error":
      add("error", p.message || p.code || "The run failed.");
      finishRun();
      break;
    case "run_complete":
      finishRun();
      break;
    default: break;
  }
}

function finishRun() {
  state.streaming = null;
  $("pending").textContent = "";
  running(false);
  save({ runId: null });
}

// After a reload: catch up with the run this page followed.
async function reattach() {
  const s = saved();
  state.conversationId = s.conversationId || null;
  if (!s.runId) return;
  state.runId = s.runId;
  try {
    const [run] = await mivo.invoke("run_attach", { runs: [{ runId: s.runId }] });
    if (!run || !run.known) { save({ runId: null }); state.runId = null; return; }
    running(run.state === "running");
    for (const event of run.events) onEvent(event);
    if (run.state !== "running") finishRun();
  } catch (e) { status(errorText(e)); }
}

// ---- wiring ----

function wire() {
  $("road").addEventListener("change", showRoad);
  $("pick").addEventListener("click", async () => {
    try {
      const folder = await mivo.invoke("workspace_pick_folder", {});
      if (folder) { $("folder").value = folder; save({ folder }); }
    } catch (e) { status(errorText(e)); }
  });
  const trust = (on) => async () => {
    const path = $("folder").value.trim();
    if (!path) { status("Choose a project folder first."); return; }
    save({ folder: path });
    try { await mivo.invoke("workspace_trust_set", { path, trust: on }); status(on ? "Folder trusted." : "Folder untrusted."); }
    catch (e) { status(errorText(e)); }
  };
  $("trust").addEventListener("click", trust(true));
  $("untrust").addEventListener("click", trust(false));
  $("save-model").addEventListener("click", () => { save({ model: readModel(), folder: $("folder").value.trim() }); status("Saved."); });
  $("set-tokens").addEventListener("click", async () => {
    const tokens = { access_token: $("access").value, refresh_token: $("refresh").value };
    $("access").value = "";
    $("refresh").value = "";
    try { await mivo.invoke("agent_auth_set_tokens", { tokens }); } catch (e) { status(errorText(e)); }
    refreshAccount();
  });
  $("clear-tokens").addEventListener("click", async () => {
    try { await mivo.invoke("agent_auth_clear_tokens", {}); } catch (e) { status(errorText(e)); }
    refreshAccount();
  });
  $("composer").addEventListener("submit", (ev) => {
    ev.preventDefault();
    const prompt = $("prompt").value.trim();
    if (!prompt) return;
    $("prompt").value = "";
    startRun(prompt);
  });
  $("cancel").addEventListener("click", async () => {
    if (!state.conversationId) return;
    try { await mivo.invoke("run_cancel", { conversationId: state.conversationId }); } catch (e) { add("error", errorText(e)); }
  });
  mivo.listen("agent://app", (e) => onEvent(e.payload));
  mivo.invoke("shell:menu_set", {
    items: [
      { label: "File", items: [{ id: "file-close-tab", label: "Close Tab", accelerator: "<Primary>w" },
                               { id: "file-close-window", label: "Close Window", accelerator: "<Primary><Shift>w" }] },
      { label: "Edit", items: [{ id: "edit-undo", label: "Undo", accelerator: "<Primary>z" },
                               { id: "edit-redo", label: "Redo", accelerator: "<Primary><Shift>z" }] },
      { label: "View", items: [{ id: "view-reload", label: "Reload", accelerator: "<Primary>r" }] },
    ],
  }).catch(() => {});
}

wire();
loadSettings();
refreshAccount();
reattach();
window.__mivoPage = { state, startRun };
