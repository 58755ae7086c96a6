// Settings: the coding engine (with its program's state and install), where the model runs
// (a gateway or a local Ollama), approvals, the account's sign-in tokens (never shown back),
// the linked Chrome that runs may use, the sites agents may open without asking, and appearance.
import { errorText, invoke, listen } from "../bridge";
import { mountAppearance } from "../appearance";
import { browserUse, type FirstBrowser, saveBrowserUse } from "../browser_use";
import { mountBrowserSites } from "../browser_sites";
import { $, el } from "../dom";
import { engineStatus, installEngine, installLabel, isEngineKind, onProgress, searchText, showProgress, stateText }
  from "../engines";
import { type Engine, type ModelSettings, type Road, save, status, store } from "../store";
import { mountHelpersSetting } from "../helpers_use";
import { runSettingsSection } from "../chat/run_settings";
import type { View } from "../view";

const fields = ["road", "provider", "model", "gateway", "ollama", "level", "commands", "engine"] as const;

function readModel(): ModelSettings {
  const value = (id: string) => $<HTMLInputElement | HTMLSelectElement>(id).value.trim();
  return {
    road: value("road") as Road, provider: value("provider"), model: value("model"),
    gateway: value("gateway"), ollama: value("ollama"), level: value("level") as ModelSettings["level"],
    commands: value("commands") as ModelSettings["commands"], engine: value("engine") as Engine,
  };
}

// The providers the program tells apart: each picks the gateway route, the request format and
// the credential header of the built-in engine. Any other name is read as OpenAI-compatible.
const providers: [string, string][] = [
  ["anthropic", "Anthropic"],
  ["openai", "OpenAI or OpenAI-compatible"],
  ["google", "Google Gemini"],
  ["xai", "xAI"],
];

// The provider a saved name stands for, as the program reads it (whole names, case ignored).
function readAs(name: string): string {
  const word = name.trim().toLowerCase();
  if (word === "anthropic" || word === "claude") return "Anthropic";
  if (word === "google" || word === "gemini") return "Google Gemini";
  if (word === "xai" || word === "grok") return "xAI";
  return "OpenAI-compatible";
}

// A saved name that is not in the list stays a choice of its own, so nothing saved is lost.
function offerProvider(name: string): void {
  const select = $<HTMLSelectElement>("provider");
  for (const o of [...select.options]) if (o.dataset.saved !== undefined && o.value !== name) o.remove();
  if ([...select.options].some((o) => o.value === name)) return;
  const option = el("option", { text: `${name} (saved; read as ${readAs(name)})` });
  option.value = name;
  option.dataset.saved = "";
  select.append(option);
}

// What each field is called when it is said to be unsaved.
const fieldNames: Record<(typeof fields)[number], string> = {
  engine: "coding engine", road: "where", provider: "provider", model: "model", gateway: "gateway URL",
  ollama: "Ollama URL", level: "approvals", commands: "commands",
};

// The form as it was last shown from the settings or saved: what "unsaved" is measured against.
let shownModel: ModelSettings | null = null;

// The fields whose value in the form is not the one runs use.
function unsaved(): string[] {
  const now = readModel(), was = shownModel;
  return was ? fields.filter((key) => now[key] !== was[key]).map((key) => fieldNames[key]) : [];
}

// Beside Save: what is not saved yet. With nothing left unsaved, the notice of a visit that
// ended with changes goes too.
function showUnsaved(): void {
  const changed = unsaved();
  $("settings-unsaved").textContent = changed.length ? `Not saved: ${changed.join(", ")}.` : "";
  if (changed.length === 0) $("unsaved-notice").hidden = true;
  // The header's "Saved." was about the form as it was then: a change since makes it untrue.
  else if (store.state.status === "Saved.") status("");
}

function showModel(m: ModelSettings): void {
  offerProvider(m.provider);
  for (const key of fields) $<HTMLInputElement | HTMLSelectElement>(key).value = m[key];
  shownModel = readModel();
  showApprovals();
  showGatewayProblem(shownModel);
  showRoad();
  showUnsaved();
  void showEngine();
  void showDefaultModel();
}

// An empty Model is the default the program fills in for the chosen engine and provider; the
// field shows it as its placeholder. A local server has no default of ours.
async function showDefaultModel(): Promise<void> {
  const input = $<HTMLInputElement>("model");
  const chosen = () => ["road", "engine", "provider"].map((id) => $<HTMLSelectElement>(id).value).join("\n");
  const asked = chosen();
  let model = "";
  if ($<HTMLSelectElement>("road").value !== "ollama") {
    try {
      model = await invoke<string>("model_default",
        { engine: $<HTMLSelectElement>("engine").value, provider: $<HTMLSelectElement>("provider").value });
    } catch { /* no placeholder then */ }
  }
  if (chosen() === asked) input.placeholder = model;  // not changed meanwhile
}

// Whether runs may send the account's access token to `url`: https anywhere, plain http only
// on this machine (the rule the engines hold to); the sentence that says why not, else "".
function gatewayProblem(url: string): string {
  if (!url) return "";
  let parsed: URL | null = null;
  try { parsed = new URL(url); } catch { /* said below */ }
  const host = parsed?.hostname.toLowerCase() ?? "";
  const local = host === "localhost" || host === "[::1]" || /^127\.\d+\.\d+\.\d+$/.test(host);
  if (parsed && !parsed.username && !parsed.password &&
      (parsed.protocol === "https:" || (parsed.protocol === "http:" && local))) return "";
  return `Runs will not use this Gateway URL: your access token goes only to an https address, or to plain http on` +
         ` this machine (localhost, 127.0.0.1 or ::1). Enter such an address and save.`;
}

// Said beside the Gateway URL whenever the one on screen (typed or saved) is an address runs
// refuse: it follows the typing, so that it is never left over from an address already mended.
function showGatewayProblem(m: ModelSettings): void {
  $("settings-gateway-note").textContent = m.road === "gateway" ? gatewayProblem(m.gateway) : "";
}

// What the chosen approvals let through without a card, in the person's words.
export function approvalsText(level: ModelSettings["level"], commands: ModelSettings["commands"]): string {
  if (level === "auto")
    return "Automatic: in a trusted folder every call the workspace policy allows runs without asking, commands and " +
           "file changes alike; a call the policy forbids is put to you, and the file tools never write outside the " +
           "project. " +
           "The Commands choice applies only to Ask me.";
  const files = "Changes made with the file tools show their diff and wait for you.";
  if (commands === "ask")
    return `Ask me, asking before every command: each command an agent wants to run waits for you, however ordinary. ${files}`;
  return "Ask me, letting ordinary commands run: commands inside the project that need no network run without asking, " +
         "and these include ones that change or delete files there (rm notes.txt, echo text > README.md); " +
         "commands that reach the network or outside the project, delete a whole tree (rm -rf) or rewrite git " +
         `history wait for you. ${files}`;
}

function showApprovals(): void {
  const level = $<HTMLSelectElement>("level").value as ModelSettings["level"];
  $<HTMLSelectElement>("commands").disabled = level === "auto";
  $("approvals-note").textContent = approvalsText(level, $<HTMLSelectElement>("commands").value as ModelSettings["commands"]);
}

function saveModel(): void {
  const model = readModel();
  save({ model });
  store.set({ model });
  shownModel = model;
  showUnsaved();
  showGatewayProblem(model);
  status("Saved.");
}

// Settings was left with changes that are not saved: said over every view until they are
// saved or discarded, so a run never uses other settings than the ones on screen unnoticed.
function noticeUnsaved(): void {
  const changed = unsaved();
  if (changed.length === 0) return;
  $("unsaved-notice-text").textContent =
    `Your changes in Settings are not saved (${changed.join(", ")}): runs use the saved settings until you save them.`;
  $("unsaved-notice").hidden = false;
}

// The chosen engine's program: installed or not, where it was looked for, and Install.
async function showEngine(): Promise<void> {
  const engine = $<HTMLSelectElement>("engine").value;
  $("settings-engine-state").hidden = !isEngineKind(engine);
  $("provider-hint").textContent = engine === "codex"
    ? "Codex always asks the gateway's OpenAI route (chat completions), whatever the provider."
    : engine === "claude-code" ? "Claude Agent always asks the gateway's Anthropic route, whatever the provider." : "";
  if (!isEngineKind(engine)) return;
  const install = $<HTMLButtonElement>("settings-engine-install");
  try {
    const s = await engineStatus(engine);
    if ($<HTMLSelectElement>("engine").value !== engine) return;  // changed meanwhile
    $("settings-engine-text").textContent = stateText(engine, s);
    $("settings-engine-where").textContent = searchText(s);
    install.textContent = installLabel(engine, s);
  } catch (e) {
    $("settings-engine-text").textContent = errorText(e);
  }
}

function showRoad(): void {
  const ollama = $<HTMLSelectElement>("road").value === "ollama";
  // The local road has no provider or gateway: the run names "ollama" and its address.
  $("provider-row").hidden = ollama;
  $("gateway-row").hidden = ollama;
  $("ollama-row").hidden = !ollama;
}

async function refreshAccount(): Promise<void> {
  try {
    await invoke("agent_auth_get_tokens");
    $("account").textContent = "Signed in";
  } catch {
    $("account").textContent = "Signed out";
  }
}

export const view: View = {
  id: "settings",
  title: "Settings",
  order: 90,
  mount(root) {
    root.innerHTML = `
      <section>
        <h2>Model</h2>
        <label>Coding engine
          <select id="engine">
            <option value="quarle">Vask (built in)</option>
            <option value="codex">Codex</option>
            <option value="claude-code">Claude Agent</option>
          </select>
        </label>
        <div id="settings-engine-state" class="engine-state" hidden>
          <div id="settings-engine-text"></div>
          <div id="settings-engine-where" class="muted"></div>
          <div class="row"><button id="settings-engine-install" type="button">Install</button></div>
          <progress id="settings-engine-progress" max="1" value="0" hidden></progress>
          <div id="settings-engine-out" class="muted"></div>
        </div>
        <label>Where
          <select id="road">
            <option value="gateway">Model gateway</option>
            <option value="ollama">Local Ollama</option>
          </select>
        </label>
        <label id="provider-row">Provider <select id="provider"></select>
          <span id="provider-hint" class="muted"></span></label>
        <label>Model <input id="model" spellcheck="false"></label>
        <label id="gateway-row">Gateway URL <input id="gateway" placeholder="https://…" spellcheck="false">
          <span id="settings-gateway-note" class="warn"></span></label>
        <label id="ollama-row" hidden>Ollama URL <input id="ollama" spellcheck="false"></label>
        <label>Approvals
          <select id="level"><option value="manual">Ask me</option><option value="auto">Automatic</option></select>
        </label>
        <label>Commands
          <select id="commands">
            <option value="ask">Ask before every command</option>
            <option value="common">Let ordinary commands inside the project run</option>
          </select>
        </label>
        <div id="approvals-note" class="muted"></div>
        <div id="settings-save-bar" class="row">
          <button id="save-model" type="button">Save</button>
          <span id="settings-unsaved" class="warn"></span>
        </div>
      </section>
      <section>
        <h2>Account</h2>
        <label>Access token <input id="access" type="password" autocomplete="off"></label>
        <label>Refresh token <input id="refresh" type="password" autocomplete="off"></label>
        <div class="row">
          <button id="set-tokens" type="button">Sign in</button>
          <button id="clear-tokens" type="button">Sign out</button>
        </div>
        <div id="account" class="muted"></div>
      </section>
      <section>
        <h2>Browser use</h2>
        <label>Chrome device <input id="browser-device" placeholder="the id of a linked device; empty: none" spellcheck="false"></label>
        <label>First choice
          <select id="browser-first">
            <option value="built_in">In-app browser</option>
            <option value="chrome">Chrome on that device</option>
          </select>
        </label>
        <div class="row"><button id="save-browser" type="button">Save</button></div>
        <div id="settings-browser-sites"></div>
      </section>
      <section id="settings-appearance"></section>`;
    mountHelpersSetting(root);
    const provider = $<HTMLSelectElement>("provider");
    for (const [value, label] of providers) {
      const option = el("option", { text: label });
      option.value = value;
      provider.append(option);
    }
    // The leave notice lives in the page's frame (index.html): it is seen from every view.
    $("unsaved-save").addEventListener("click", saveModel);
    $("unsaved-discard").addEventListener("click", () => {
      showModel(store.state.model);
      status("Changes in Settings discarded.");
    });
    $("unsaved-show").addEventListener("click", () => $("nav-settings").click());
    showModel(store.state.model);
    const modelSection = $("save-model").closest("section");
    for (const kind of ["input", "change"]) modelSection?.addEventListener(kind, () => { showUnsaved(); showGatewayProblem(readModel()); });
    // A choice made in a select's pop-up or by an assistive tool does not always come with an
    // event here: while Settings is on screen the line is also brought up to date by itself.
    setInterval(() => { if (store.state.view === "settings") { showUnsaved(); showApprovals(); } }, 250);
    store.listen("view:shown", (id) => {
      if (id === "settings") $("unsaved-notice").hidden = true;
      else noticeUnsaved();
    });
    $("road").addEventListener("change", showRoad);
    for (const id of ["level", "commands"]) $(id).addEventListener("change", showApprovals);
    // The approvals chosen beside the composer are saved ones: the form shows them too, unless
    // a choice of its own there is not saved yet.
    store.on("model", (m) => {
      const level = $<HTMLSelectElement>("level");
      if (!shownModel || shownModel.level === m.level || level.value !== shownModel.level) return;
      level.value = m.level;
      shownModel = { ...shownModel, level: m.level };
      showApprovals();
      showUnsaved();
    });
    for (const id of ["road", "engine", "provider"]) $(id).addEventListener("change", () => void showDefaultModel());
    $("engine").addEventListener("change", () => {
      $("settings-engine-out").textContent = "";
      void showEngine();
    });
    $("settings-engine-install").addEventListener("click", () => {
      const engine = $<HTMLSelectElement>("engine").value;
      if (isEngineKind(engine))
        void installEngine(engine, $<HTMLButtonElement>("settings-engine-install"), $("settings-engine-out"));
    });
    onProgress((p) => {
      if (p.engine !== $<HTMLSelectElement>("engine").value) return;
      showProgress(p, $<HTMLProgressElement>("settings-engine-progress"), $("settings-engine-out"));
      // Once installed, the program's state line above says where it is: not said twice.
      if (p.phase === "done") $("settings-engine-out").textContent = "";
    });
    store.listen("engine:installed", () => void showEngine());
    // A renewal the account server refused signs the user out.
    listen<{ signedIn: boolean }>("session://changed", (p) => {
      $("account").textContent = p.signedIn ? "Signed in" : "Signed out";
      if (!p.signedIn) status("Your session ended. Sign in again in Settings.");
    });
    $("save-model").addEventListener("click", saveModel);
    const browser = browserUse();
    $<HTMLInputElement>("browser-device").value = browser.device;
    $<HTMLSelectElement>("browser-first").value = browser.first;
    $("save-browser").addEventListener("click", () => {
      saveBrowserUse({
        device: $<HTMLInputElement>("browser-device").value.trim(),
        first: $<HTMLSelectElement>("browser-first").value as FirstBrowser,
      });
      status("Browser use saved.");
    });
    $("set-tokens").addEventListener("click", async () => {
      const access = $<HTMLInputElement>("access"), refresh = $<HTMLInputElement>("refresh");
      const tokens = { access_token: access.value.trim(), refresh_token: refresh.value.trim() };
      if (!tokens.access_token || !tokens.refresh_token) {
        $("account").textContent = "Enter the access token and the refresh token to sign in.";
        return;
      }
      access.value = "";
      refresh.value = "";
      try {
        await invoke("agent_auth_set_tokens", { tokens });
      } catch (e) {
        $("account").textContent = `Not signed in: ${errorText(e)}`;
        return;
      }
      void refreshAccount();
    });
    $("clear-tokens").addEventListener("click", async () => {
      try { await invoke("agent_auth_clear_tokens"); } catch (e) { status(errorText(e)); }
      void refreshAccount();
    });
    void refreshAccount();
    mountBrowserSites($("settings-browser-sites"));
    mountAppearance($("settings-appearance"));
    root.append(runSettingsSection());
    return { showEngine };
  },
  shown() {
    // Each visit starts at the top: a kept scroll position put the fields under other clicks.
    $("view-settings").scrollTop = 0;
    void showEngine();
  },
};
