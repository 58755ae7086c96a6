// In-app updates: check the update server behind the agent API, install the offered release
// with its progress shown, restart into it; or fetch a signed installer file and open it.
// Also here: installing the external engine programs, and the agent service's feature flags.
import { errorText, invoke, listen } from "../bridge";
import { $ } from "../dom";
import { installEngine, isEngineKind, onProgress, showProgress, sizeText } from "../engines";
import { status } from "../store";
import type { View } from "../view";

interface UpdateInfo { version: string; notes: string; date: string | null }
type UpdateProgress =
  | { event: "progress"; downloaded: number; total: number | null }
  | { event: "installing" } | { event: "done" } | { event: "error"; message: string };

interface FlagsResult { flags: Record<string, boolean>; version: string; stale: boolean }

function say(text: string): void { $("updates-out").textContent = text; }

async function installSelected(): Promise<void> {
  const engine = $<HTMLSelectElement>("engine-kind").value;
  if (isEngineKind(engine)) await installEngine(engine, $<HTMLButtonElement>("engine-install"), $("engine-out"));
}

async function refreshFlags(): Promise<void> {
  const result = await invoke<FlagsResult>("flags_get", { apiUrl: $<HTMLInputElement>("updates-api").value });
  const lines = Object.entries(result.flags).map(([key, on]) => `${key}: ${on ? "on" : "off"}`);
  const origin = result.stale ? "saved copy" : "fresh";
  $("flags-out").textContent = `${lines.join("\n")}\n(${result.version || "no version"}, ${origin})`;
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
                          <button id="engine-install" type="button">Install engine</button></div>
                        <progress id="engine-progress" max="1" value="0" hidden></progress>
                        <pre id="engine-out"></pre></section>
                      <section><h2>Feature flags</h2>
                        <div class="row"><button id="flags-refresh" type="button">Refresh flags</button></div>
                        <pre id="flags-out"></pre></section>`;
    $("updates-check").addEventListener("click", () => void check());
    $("updates-apply").addEventListener("click", () => void run("update_apply"));
    $("updates-restart").addEventListener("click", () => void run("update_restart"));
    $("updates-install").addEventListener("click",
      () => void run("update_install", { url: $<HTMLInputElement>("updates-url").value }));
    $("engine-install").addEventListener("click", () => void installSelected());
    onProgress((p) => showProgress(p, $<HTMLProgressElement>("engine-progress"), $("engine-out")));
    $("flags-refresh").addEventListener("click", () => void refreshFlags());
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
};
