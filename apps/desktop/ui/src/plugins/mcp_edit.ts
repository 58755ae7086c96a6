// Adding or editing an MCP server (a program to start, with its arguments and environment, or
// an address with its headers), for the user or for the open project, and testing a saved one:
// the test starts it, lists its tools and shows the outcome in the server's row.
import { errorText, invoke } from "../bridge";
import { confirmAction } from "../dialog";
import { $, button, el } from "../dom";
import { status, store } from "../store";
import "./edit.css";

export interface McpServerView {
  id: string; name: string; transport: string; command?: string; args: string[]; url?: string;
  envNames: string[]; headerNames: string[]; secretEnvNames: string[]; secretHeaderNames: string[];
  envValues: Record<string, string>; headerValues: Record<string, string>;
  scope: string; status: string; error?: string; tools: { name: string; description: string }[];
  trust: { decision: string; changed: boolean; fingerprint: string };
}

interface Input {
  id?: string; name: string; transport: string; command?: string; args: string[]; url?: string;
  env: Record<string, string>; headers: Record<string, string>; secretEnv: string[]; secretHeaders: string[];
  clearSecrets: string[]; scope: string;
}

// The server being edited; null while the form makes a new one.
let editing: McpServerView | null = null;
let afterSave: () => void = () => {};

const field = <T extends HTMLElement = HTMLInputElement>(id: string) => $<T>(`mcp-edit-${id}`);
const projectRoot = () => store.state.folder || null;

function say(text: string): void {
  field("error").textContent = text;
  if (text) status(text);
}

function showTransport(): void {
  const stdio = field<HTMLSelectElement>("transport").value === "stdio";
  for (const id of ["command-row", "args-row", "env-row"]) field(id).hidden = !stdio;
  for (const id of ["url-row", "headers-row"]) field(id).hidden = stdio;
}

// "NAME=value" (or "Name: value") lines as entries; a line that is not one is refused by its number.
function entries(text: string, what: string, sep: "=" | ":", name: RegExp): Record<string, string> | string {
  const out: Record<string, string> = {};
  const lines = text.split("\n");
  for (let i = 0; i < lines.length; ++i) {
    const line = lines[i].trim();
    if (!line) continue;
    const at = line.indexOf(sep);
    const key = at < 0 ? "" : line.slice(0, at).trim();
    if (!name.test(key)) {
      const form = sep === "=" ? "NAME=value" : "Name: value";
      return `Line ${i + 1} of ${what} is not ${form}: "${line}".`;
    }
    if (key in out) return `${what} names ${key} twice.`;
    out[key] = line.slice(at + 1).trim();
  }
  return out;
}

const ENV_NAME = /^[A-Za-z_][A-Za-z0-9_]*$/;
const HEADER_NAME = /^[!#$%&'*+.^_`|~0-9A-Za-z-]+$/;

// The form as the program's input, or the sentence that says what to mend.
function input(): Input | string {
  const name = field("name").value.trim();
  if (!name) return "Give the server a name.";
  const transport = field<HTMLSelectElement>("transport").value;
  const scope = field<HTMLSelectElement>("scope").value;
  if (scope === "project" && !store.state.folder) return "Open a project first: a project's servers are kept in its .mcp.json.";
  const secretEnv = editing?.secretEnvNames ?? [], secretHeaders = editing?.secretHeaderNames ?? [];
  const base = { ...(editing ? { id: editing.id } : {}), name, transport, scope, secretEnv: [], secretHeaders: [] };
  if (transport === "stdio") {
    const command = field("command").value.trim();
    if (!command) return "Type the program to start, for example npx or /usr/local/bin/my-server.";
    const env = entries(field<HTMLTextAreaElement>("env").value, "Environment", "=", ENV_NAME);
    if (typeof env === "string") return env;
    const args = field<HTMLTextAreaElement>("args").value.split("\n").map((a) => a.trim()).filter(Boolean);
    // A stored secret left out of the lines is forgotten; one kept with no value keeps its value.
    const clearSecrets = secretEnv.filter((n) => !(n in env)).map((n) => `env:${n}`);
    return { ...base, command, args, env, headers: {}, clearSecrets };
  }
  const url = field("url").value.trim();
  if (!/^https?:\/\/[^/\s]+/i.test(url)) return "Type the server's address, starting with https:// or http://.";
  const headers = entries(field<HTMLTextAreaElement>("headers").value, "Headers", ":", HEADER_NAME);
  if (typeof headers === "string") return headers;
  const clearSecrets = secretHeaders.filter((n) => !(n in headers)).map((n) => `header:${n}`);
  return { ...base, url, args: [], env: {}, headers, clearSecrets };
}

// The lines of a server's entries: plain values as they are, secret ones with no value (kept).
function lines(names: string[], secret: string[], values: Record<string, string>, sep: string): string {
  return names.map((n) => secret.includes(n) ? `${n}${sep}` : `${n}${sep}${values[n] ?? ""}`).join("\n");
}

function fill(server: McpServerView | null): void {
  editing = server;
  field("title").textContent = server ? `Edit ${server.name}` : "Add a server";
  field("name").value = server?.name ?? "";
  field<HTMLSelectElement>("scope").value = server?.scope === "project" ? "project" : "user";
  field<HTMLSelectElement>("scope").disabled = server !== null;
  field<HTMLSelectElement>("transport").value = server?.transport === "http" ? "http" : "stdio";
  field("command").value = server?.command ?? "";
  field<HTMLTextAreaElement>("args").value = (server?.args ?? []).join("\n");
  field("url").value = server?.url ?? "";
  field<HTMLTextAreaElement>("env").value =
    server ? lines(server.envNames, server.secretEnvNames, server.envValues, "=") : "";
  field<HTMLTextAreaElement>("headers").value =
    server ? lines(server.headerNames, server.secretHeaderNames, server.headerValues, ": ") : "";
  const secrets = [...(server?.secretEnvNames ?? []), ...(server?.secretHeaderNames ?? [])];
  field("secrets").textContent = secrets.length
    ? `Kept secret: ${secrets.join(", ")}. A line with no value keeps the stored one; a line taken out forgets it.` : "";
  field("cancel").hidden = server === null;
  say("");
  showTransport();
}

// Opens the form on `server`.
export function editServer(server: McpServerView): void {
  fill(server);
  field("name").focus();
}

async function save(thenTest: boolean): Promise<void> {
  const config = input();
  if (typeof config === "string") { say(config); return; }
  let saved: McpServerView;
  try {
    saved = await invoke<McpServerView>("mcp_server_save", { config });
  } catch (e) { say(errorText(e)); return; }
  fill(null);
  status(`${saved.name} saved.`);
  afterSave();
  if (thenTest) await testServer(saved);
}

// Tests a saved server. One not allowed to run yet is started only after the person agrees.
export async function testServer(server: McpServerView): Promise<void> {
  const allowed = !server.trust.changed && (server.trust.decision === "allow_tools" || server.trust.decision === "ask_each");
  if (!allowed) {
    const what = server.transport === "http" ? `connects to ${server.url ?? "its address"}`
      : `starts ${[server.command ?? "", ...server.args].join(" ").trim()} on this computer`;
    if (!(await confirmAction(`Test ${server.name}?`,
      `You have not allowed ${server.name} to run. Testing ${what} to list its tools, and ends it again.`, "Test it")))
      return;
  }
  status(`Testing ${server.name}…`);
  try {
    const tested = await invoke<McpServerView>("mcp_server_test",
      { id: server.id, projectRoot: projectRoot(), allowTest: !allowed });
    status(tested.status === "connected"
      ? `${tested.name} works: ${tested.tools.length === 1 ? "1 tool" : `${tested.tools.length} tools`}.`
      : `${tested.name} did not work: ${tested.error ?? tested.status}`);
  } catch (e) { status(errorText(e)); }
}

// A server's state in words, for its row.
export function statusLine(server: McpServerView): HTMLElement {
  const text = server.status === "connected"
    ? `Works. Tools: ${server.tools.map((t) => t.name).join(", ") || "none"}`
    : server.status === "error" ? `Did not work: ${server.error ?? ""}`
    : server.status === "connecting" ? "Starting…" : "Not tested since it was last changed.";
  return el("div", { className: server.status === "error" ? "warn" : "muted", text });
}

// Test, and Edit for a server the person may change (a plugin's come with the plugin).
export function serverButtons(server: McpServerView): HTMLButtonElement[] {
  const out = [button("Test", () => void testServer(server))];
  if (server.scope !== "plugin") out.push(button("Edit", () => editServer(server)));
  return out;
}

export function mountMcpEdit(root: HTMLElement, saved: () => void): void {
  afterSave = saved;
  root.innerHTML = `
    <h3 id="mcp-edit-title">Add a server</h3>
    <div class="row"><input id="mcp-edit-name" placeholder="Name" spellcheck="false">
      <select id="mcp-edit-scope"><option value="user">For me</option>
        <option value="project">For this project (.mcp.json)</option></select>
      <select id="mcp-edit-transport"><option value="stdio">A program</option>
        <option value="http">An address (HTTP)</option></select></div>
    <div class="row" id="mcp-edit-command-row"><input id="mcp-edit-command" placeholder="Program, e.g. npx" spellcheck="false"></div>
    <label id="mcp-edit-args-row">Arguments, one per line
      <textarea id="mcp-edit-args" rows="2" spellcheck="false"></textarea></label>
    <label id="mcp-edit-env-row">Environment, one NAME=value per line
      <textarea id="mcp-edit-env" rows="2" spellcheck="false"></textarea></label>
    <div class="row" id="mcp-edit-url-row"><input id="mcp-edit-url" placeholder="https://example.com/mcp" spellcheck="false"></div>
    <label id="mcp-edit-headers-row">Headers, one "Name: value" per line
      <textarea id="mcp-edit-headers" rows="2" spellcheck="false"></textarea></label>
    <div id="mcp-edit-secrets" class="muted"></div>
    <div class="row"><button id="mcp-edit-save" type="button" class="primary">Save</button>
      <button id="mcp-edit-save-test" type="button">Save and test</button>
      <button id="mcp-edit-cancel" type="button">Cancel</button></div>
    <div id="mcp-edit-error" class="warn"></div>`;
  field("transport").addEventListener("change", showTransport);
  field("save").addEventListener("click", () => void save(false));
  field("save-test").addEventListener("click", () => void save(true));
  field("cancel").addEventListener("click", () => fill(null));
  fill(null);
}
