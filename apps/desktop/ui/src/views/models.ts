// Local models: the Ollama server on this machine (whether the program is installed, the
// models it has, a prompt answered as it streams, with Stop) and the public model library
// (search, the list of models, a model's tags).
import { errorText, invoke } from "../bridge";
import { $, button, el } from "../dom";
import type { View } from "../view";

interface HttpResponse { status: number; body: string }
type StreamEvent = { kind: "chunk"; chunk: string } | { kind: "done" } | { kind: "error"; message: string };

interface PageChannel { close(): void }
type ChannelClass = new (onmessage: (event: StreamEvent) => void) => PageChannel;
const newChannel = (onmessage: (event: StreamEvent) => void): PageChannel =>
  new (window.__mivo as unknown as { Channel: ChannelClass }).Channel(onmessage);

const base = (): string => $<HTMLInputElement>("models-base").value.trim();
const say = (id: string, text: string): void => { $(id).textContent = text; };

let streamCount = 0;
let running: string | null = null;

// A request to the local server that got no answer (refused, unreachable, timed out): said as
// what it means for the person, with what to do; any other failure as it is.
async function failure(e: unknown): Promise<string> {
  const text = errorText(e);
  if (!/^Ollama (stream )?(request|connection) failed: /.test(text) || text.endsWith(": cancelled")) return text;
  let installed: boolean | null = null;
  try { installed = (await invoke<{ installed: boolean }>("ollama_install_status")).installed; } catch { /* unknown */ }
  const todo = installed === true ? "Ollama is installed: start it with `ollama serve` in a terminal, then try again."
    : installed === false ? "Ollama is not installed on this computer: install it from https://ollama.com/download, then start it with `ollama serve`."
    : "Start Ollama with `ollama serve` in a terminal, or install it from https://ollama.com/download.";
  return `No local model server answers at ${base() || "that address"}. ${todo}`;
}

async function checkInstalled(): Promise<void> {
  try {
    const { installed } = await invoke<{ installed: boolean }>("ollama_install_status");
    say("models-installed", installed ? "Ollama is installed." : "Ollama is not installed on this computer.");
  } catch (e) { say("models-installed", errorText(e)); }
}

async function listLocal(): Promise<void> {
  const list = $("models-local");
  list.replaceChildren();
  try {
    const reply = await invoke<HttpResponse>("ollama_http",
      { request: { baseUrl: base(), path: "/api/tags", method: "GET", timeoutMs: 10000 } });
    if (reply.status !== 200) { say("models-local-out", `The server answered ${reply.status}: ${reply.body}`); return; }
    const models = (JSON.parse(reply.body) as { models?: { name: string }[] }).models ?? [];
    for (const m of models) {
      const pick = button("Use", () => { $<HTMLInputElement>("models-model").value = m.name; });
      list.append(el("li", {}, el("span", { text: m.name }), " ", pick));
    }
    say("models-local-out", models.length ? "" : "No models are installed on the server.");
  } catch (e) { say("models-local-out", await failure(e)); }
}

// The answer's NDJSON lines, each {"response": "..."}, shown as they arrive.
async function generate(): Promise<void> {
  const out = $("models-answer");
  out.textContent = "";
  const id = `generate-${++streamCount}`;
  running = id;
  $<HTMLButtonElement>("models-stop").disabled = false;
  let pending = "";
  const finish = (text: string): void => {
    if (running === id) { running = null; $<HTMLButtonElement>("models-stop").disabled = true; }
    say("models-stream-out", text);
  };
  const channel = newChannel((event) => {
    if (event.kind === "chunk") {
      pending += event.chunk;
      const lines = pending.split("\n");
      pending = lines.pop() ?? "";
      for (const line of lines) {
        if (!line.trim()) continue;
        try {
          const part = JSON.parse(line) as { response?: string; error?: string };
          out.textContent += part.response ?? part.error ?? "";
        } catch { out.textContent += line; }
      }
    } else if (event.kind === "done") finish("Done.");
    else finish(event.message);
  });
  const body = JSON.stringify({ model: $<HTMLInputElement>("models-model").value, prompt: $<HTMLTextAreaElement>("models-prompt").value });
  try {
    const status = await invoke<number>("ollama_http_stream",
      { baseUrl: base(), path: "/api/generate", method: "POST", body, requestId: id, onEvent: channel });
    if (status !== 200) say("models-stream-out", `The server answered ${status}.`);
  } catch (e) {
    finish(await failure(e));
    channel.close();
  }
}

async function stop(): Promise<void> {
  if (!running) return;
  const id = running;
  await invoke("ollama_http_cancel", { requestId: id });
  if (running === id) { running = null; $<HTMLButtonElement>("models-stop").disabled = true; }
  say("models-stream-out", "Stopped.");
}

// Model names a library page links to ("/library/name" or "/namespace/name").
function linkedModels(html: string): string[] {
  const found = new Set<string>();
  for (const m of html.matchAll(/href="\/((?:library\/)?[A-Za-z0-9._-]+(?:\/[A-Za-z0-9._-]+)?)"/g)) {
    const path = m[1];
    if (path.startsWith("library/") || path.includes("/")) found.add(path.replace(/^library\//, ""));
  }
  return [...found];
}

function showLibrary(reply: HttpResponse): void {
  const list = $("models-library");
  list.replaceChildren();
  if (reply.status !== 200) { say("models-library-out", `The library answered ${reply.status}.`); return; }
  const names = linkedModels(reply.body);
  for (const name of names) list.append(el("li", {}, button(name, () => void tags(name))));
  say("models-library-out", names.length ? "" : "No models found.");
}

async function library(command: string, args: object): Promise<void> {
  say("models-library-out", "Loading…");
  try { showLibrary(await invoke<HttpResponse>(command, args)); } catch (e) { say("models-library-out", errorText(e)); }
}

async function tags(name: string): Promise<void> {
  const path = name.includes("/") ? `/${name}/tags` : `/library/${name}/tags`;
  say("models-tags-out", "Loading…");
  try {
    const reply = await invoke<HttpResponse>("ollama_registry_fetch", { path });
    const found = new Set<string>();
    const plain = name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
    for (const m of reply.body.matchAll(new RegExp(`${plain}:([A-Za-z0-9._-]+)`, "g"))) found.add(`${name}:${m[1]}`);
    const list = $("models-tags");
    list.replaceChildren(...[...found].map((t) => el("li", { text: t })));
    say("models-tags-out", reply.status === 200 ? `Tags of ${name}:` : `The library answered ${reply.status}.`);
  } catch (e) { say("models-tags-out", errorText(e)); }
}

export const view: View = {
  id: "models",
  title: "Local models",
  order: 70,
  mount(root) {
    root.innerHTML = `<section><h2>This computer</h2>
                        <div class="row"><input id="models-base" value="http://127.0.0.1:11434" size="30" title="Ollama server address">
                          <button id="models-check" type="button">Is Ollama installed?</button>
                          <button id="models-list" type="button">List models</button></div>
                        <p id="models-installed"></p><ul id="models-local"></ul><p id="models-local-out"></p></section>
                      <section><h2>Ask a model</h2>
                        <div class="row"><input id="models-model" placeholder="Model (llama3.2)" size="20">
                          <button id="models-generate" type="button">Generate</button>
                          <button id="models-stop" type="button" disabled>Stop</button></div>
                        <textarea id="models-prompt" rows="3" cols="60" placeholder="Prompt"></textarea>
                        <pre id="models-answer"></pre><p id="models-stream-out"></p></section>
                      <section><h2>Model library</h2>
                        <div class="row"><input id="models-query" placeholder="Search models" size="30">
                          <button id="models-search" type="button">Search</button>
                          <button id="models-browse" type="button">Browse all</button></div>
                        <p id="models-library-out"></p><ul id="models-library"></ul>
                        <p id="models-tags-out"></p><ul id="models-tags"></ul></section>`;
    $("models-check").addEventListener("click", () => void checkInstalled());
    $("models-list").addEventListener("click", () => void listLocal());
    $("models-generate").addEventListener("click", () => void generate());
    $("models-stop").addEventListener("click", () => void stop());
    $("models-search").addEventListener("click",
      () => void library("ollama_search_fetch", { query: $<HTMLInputElement>("models-query").value }));
    $("models-browse").addEventListener("click", () => void library("ollama_registry_fetch", { path: "/library" }));
    return {};
  },
};
