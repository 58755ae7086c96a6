// Settings: where the model runs (a gateway or a local Ollama), approvals, the account's
// sign-in tokens (never shown back), and the linked Chrome that runs may use.
import { errorText, invoke } from "../bridge";
import { browserUse, type FirstBrowser, saveBrowserUse } from "../browser_use";
import { $ } from "../dom";
import { type Engine, type ModelSettings, type Road, save, status, store } from "../store";
import type { View } from "../view";

const fields = ["road", "provider", "model", "gateway", "ollama", "level", "engine"] as const;

function readModel(): ModelSettings {
  const value = (id: string) => $<HTMLInputElement | HTMLSelectElement>(id).value.trim();
  return {
    road: value("road") as Road, provider: value("provider"), model: value("model"),
    gateway: value("gateway"), ollama: value("ollama"), level: value("level") as ModelSettings["level"],
    engine: value("engine") as Engine,
  };
}

function showModel(m: ModelSettings): void {
  for (const key of fields) $<HTMLInputElement | HTMLSelectElement>(key).value = m[key];
  showRoad();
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
        <label>Where
          <select id="road">
            <option value="gateway">Model gateway</option>
            <option value="ollama">Local Ollama</option>
          </select>
        </label>
        <label id="provider-row">Provider <input id="provider" spellcheck="false"></label>
        <label>Model <input id="model" spellcheck="false"></label>
        <label id="gateway-row">Gateway URL <input id="gateway" placeholder="https://…" spellcheck="false"></label>
        <label id="ollama-row" hidden>Ollama URL <input id="ollama" spellcheck="false"></label>
        <label>Approvals
          <select id="level"><option value="manual">Ask me</option><option value="auto">Automatic</option></select>
        </label>
        <div class="row"><button id="save-model" type="button">Save</button></div>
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
      </section>`;
    showModel(store.state.model);
    $("road").addEventListener("change", showRoad);
    $("save-model").addEventListener("click", () => {
      const model = readModel();
      save({ model });
      store.set({ model });
      status("Saved.");
    });
    const browser = browserUse();
    $<HTMLInputElement>("browser-device").value = browser.device;
    $<HTMLSelectElement>("browser-first").value = browser.first;
    $("save-browser").addEventListener("click", () => {
      saveBrowserUse({
        device: $<HTMLInputElement>("browser-device").value.trim(),
        first: $<HTMLSelectElement>("browser-first").value as FirstBrowser,
      });
      status("Saved.");
    });
    $("set-tokens").addEventListener("click", async () => {
      const access = $<HTMLInputElement>("access"), refresh = $<HTMLInputElement>("refresh");
      const tokens = { access_token: access.value.trim(), refresh_token: refresh.value.trim() };
      if (!tokens.access_token || !tokens.refresh_token) {
        $("account").textContent = "Enter both tokens to sign in.";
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
  },
};
