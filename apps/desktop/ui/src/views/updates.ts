// In-app updates: check the update server behind the agent API, install the offered release
// with its progress shown, restart into it; or fetch a signed installer file and open it.
// Also here: installing the external engine programs, and the agent service's feature flags.
import { errorText, invoke, listen } from "../bridge";
import { $ } from "../dom";
import { engineStatus, installEngine, installLabel, isEngineKind, onProgress, showProgress, sizeText, stateText }
  from "../engines";
import { status, store } from "../store";
import { mayLeave } from "../unsaved";
import type { View } from "../view";

interface UpdateInfo { version: string; notes: string; date: string | null }
type UpdateProgress =
  | { event: "progress"; downloaded: number; total: number | null }
  | { event: "installing" } | { event: "done" } | { event: "error"; message: string };

interface FlagsResult { flags: Record<string, boolean>; version: string; stale: boolean; problem?: string }

function say(text: string): void { $("updates-out").textContent = text; }

async function installSelected(): Promise<void> {
  const engine = $<HTMLSelectElement>("engine-kind").value;
  if (isEngineKind(engine)) await installEngine(engine, $<HTMLButtonElement>("engine-install"), $("engine-out"));
}

// The engine chosen in the list: whether its program is installed, and Install or Reinstall.
async function showEngine(): Promise<void> {
  const engine = $<HTMLSelectElement>("engine-kind").value;
  if (!isEngineKind(engine)) return;
  try {
    const s = await engineStatus(engine);
    if ($<HTMLSelectElement>("engine-kind").value !== engine) return;  // changed meanwhile
    $("engine-state").textContent = stateText(engine, s);
    $("engine-install").textContent = installLabel(engine, s);
  } catch (e) {
    $("engine-state").textContent = errorText(e);
  }
}

// What each feature flag turns on, for people.
const flagNames: Record<string, string> = {
  prompt_caching: "Prompt caching",
  agent_terminal: "Agent terminal",
  context_meter: "Context meter",
  quarle_engine: "Vask rollout (the service's own flag; runs use the engine chosen in Settings)",
  checkpoints: "Checkpoints",
};

// What went wrong with a refresh, as a sentence's start ("The agent service answered HTTP 404 ...").
function failure(result: FlagsResult): string {
  const problem = result.problem?.trim() || "the agent service could not be reached";
  return problem.charAt(0).toUpperCase() + problem.slice(1);
}

function showFlags(result: FlagsResult, asked: boolean): void {
  const lines = Object.entries(result.flags).map(([key, on]) => `${flagNames[key] ?? key}: ${on ? "on" : "off"}`);
  const version = result.version ? ` (version ${result.version})` : "";
  const origin = !asked
    ? result.version ? `As the agent service sent them last time${version}. Refresh asks it again.`
                     : "The agent service has not sent flags yet: these are Mivo's defaults. Refresh asks it."
    : !result.stale ? `Fetched from the agent service just now${version}.`
    : result.version ? `${failure(result)}: these are the flags it sent last time${version}.`
    : `${failure(result)}, and it has never sent flags: these are Mivo's defaults.`;
  $("flags-out").textContent = `${lines.join("\n")}\n${origin}`;
}

async function refreshFlags(): Promise<void> {
  showFlags(await invoke<FlagsResult>("flags_get", { apiUrl: $<HTMLInputElement>("updates-api").value }), true);
}

// What the flags were when last fetched, without asking the service.
async function cachedFlags(): Promise<void> {
  try { showFlags(await invoke<FlagsResult>("flags_cached"), false); } catch (e) { $("flags-out").textContent = errorText(e); }
}

async function check(): Promise<void> {
  say("Checking…");
  try {
    const info = await invoke<UpdateInfo | null>("update_check", { apiUrl: $<HTMLInputElement>("updates-api").value });
    $<HTMLButtonElement>("updates-apply").disabled = info === null;
    say(info === null ? "Mivo is up to date."
                      : `Version ${info.version} is available${info.date ? ` (${info.date})` : ""}.\n${info.notes}`);
  } catch (e) { say(errorText(e)); }
}

async function run(command: string, args: Record<string, unknown> = {}): Promise<void> {
  try {
    const answer = await invoke<string | null>(command, args);
    if (typeof answer === "string") say(`Saved and opened ${answer}.`);
  } catch (e) { say(errorText(e)); status(errorText(e)); }
}

export const view: View = {
  id: "updates",
  title: "Updates",
  order: 85,
  mount(root) {
    root.innerHTML = `<div class="row"><input id="updates-api" placeholder="Agent API address (https://…)" size="40">
                        <button id="updates-check" type="button">Check for updates</button>
                        <button id="updates-apply" type="button" disabled>Install update</button>
                        <button id="updates-restart" type="button">Restart</button></div>
                      <div class="row"><input id="updates-url" placeholder="Installer address (https://…/Mivo.AppImage)" size="40">
                        <button id="updates-install" type="button">Download installer</button></div>
                      <progress id="updates-progress" max="1" value="0" hidden></progress>
                      <pre id="updates-out"></pre>
                      <section><h2>Engine programs</h2>
                        <div class="row"><select id="engine-kind"><option value="claude-code">Claude Agent</option>
                          <option value="codex">Codex</option></select>
                          <button id="engine-install" type="button">Install</button></div>
                        <div id="engine-state"></div>
                        <progress id="engine-progress" max="1" value="0" hidden></progress>
                        <pre id="engine-out"></pre></section>
                      <section><h2>Feature flags</h2>
                        <div class="row"><button id="flags-refresh" type="button">Refresh flags</button></div>
                        <pre id="flags-out"></pre></section>`;
    $("updates-check").addEventListener("click", () => void check());
    $("updates-apply").addEventListener("click", () => void run("update_apply"));
    // A restart ends the page: unsaved edits are saved or dropped first.
    $("updates-restart").addEventListener("click", async () => {
      if (await mayLeave("restarting")) await run("update_restart");
    });
    $("updates-install").addEventListener("click",
      () => void run("update_install", { url: $<HTMLInputElement>("updates-url").value }));
    $("engine-install").addEventListener("click", () => void installSelected());
    $("engine-kind").addEventListener("change", () => {
      $("engine-out").textContent = "";
      $<HTMLProgressElement>("engine-progress").hidden = true;
      void showEngine();
    });
    // Only the chosen engine's install is followed here; once done, the state line says it.
    onProgress((p) => {
      if (p.engine !== $<HTMLSelectElement>("engine-kind").value) return;
      showProgress(p, $<HTMLProgressElement>("engine-progress"), $("engine-out"));
      if (p.phase === "done") $("engine-out").textContent = "";
    });
    store.listen("engine:installed", () => void showEngine());
    void showEngine();
    $("flags-refresh").addEventListener("click", () => void refreshFlags());
    void cachedFlags();
    listen<UpdateProgress>("update://progress", (p) => {
      const bar = $<HTMLProgressElement>("updates-progress");
      bar.hidden = false;
      if (p.event === "progress") {
        if (p.total) { bar.max = p.total; bar.value = p.downloaded; } else bar.removeAttribute("value");
        say(`Downloaded ${sizeText(p.downloaded)}${p.total ? ` of ${sizeText(p.total)}` : ""}.`);
      } else if (p.event === "installing") say("Verifying and installing…");
      else if (p.event === "done") { bar.hidden = true; say("The update is installed. Restart to use it."); }
      else { bar.hidden = true; say(p.message); }
    });
    return {};
  },
  shown() {
    void showEngine();
  },
};
