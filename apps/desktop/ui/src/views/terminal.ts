// The terminal panel: the project's shells and the agents' terminals, listed; one shown at a
// time in a terminal emulator fed by its frame channel (the creation stream for a shell opened
// here, an attachment — scrollback replayed, then live output — for any other).
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";

import { errorText, invoke, listen } from "../bridge";
import { $, button, el } from "../dom";
import { workspaceOpened } from "../project";
import { status, store } from "../store";
import type { View } from "../view";
import "./terminal.css";

interface PtySessionInfo {
  terminalId: string;
  title: string;
  label: string;
  cwd: string;
  cols: number;
  rows: number;
  createdAt: number;
  status: { state: string };
  owner: { kind: string; runId?: string };
}

// What the host says of a process an agent started ("terminal://lifecycle").
interface Lifecycle { phase: "started" | "exited" | "closed"; terminalId: string; label: string; command: string | null;
  status: string; exitCode: number | null }

type Frame =
  | { type: "data"; payload: { seq: number; dropped_before: number; bytes: number[] } }
  | { type: "exited"; payload: { code: number | null } }
  | { type: "killed" }
  | { type: "degraded"; payload: { reason: string; detail: string } };

interface PageChannel { close(): void }
type ChannelClass = new (onmessage: (frame: Frame) => void) => PageChannel;
const newChannel = (onmessage: (frame: Frame) => void): PageChannel =>
  new (window.__mivo as unknown as { Channel: ChannelClass }).Channel(onmessage);

let term: Terminal | null = null;
let shownId: string | null = null;
let channel: PageChannel | null = null;
// The listed terminals' names ("Shell 1", "Agent terminal 2"), by id, from the last list.
let names = new Map<string, string>();
let listed: PtySessionInfo[] = [];

// Shells are numbered in the order they were opened, the agents' terminals apart.
function nameAll(list: PtySessionInfo[]): Map<string, string> {
  const out = new Map<string, string>();
  let shells = 0, agents = 0;
  for (const s of [...list].sort((a, b) => a.createdAt - b.createdAt))
    out.set(s.terminalId, s.owner.kind === "agent" ? `Agent terminal ${++agents}` : `Shell ${++shells}`);
  return out;
}

// The shown terminal's name, its program and folder; "" for none.
function shownLabel(): string {
  if (!shownId) return "";
  const s = listed.find((x) => x.terminalId === shownId);
  if (!s) return names.get(shownId) ?? "a new shell";
  return `${names.get(s.terminalId) ?? ""} (${s.label || s.title}) in ${s.cwd}`;
}

function screen(): Terminal {
  if (!term) {
    term = new Terminal({ cols: 100, rows: 28, convertEol: false, scrollback: 5000 });
    term.open($("terminal-screen"));
    term.onData((data) => {
      if (shownId) invoke("terminal_write", { terminalId: shownId, data }).catch((e) => status(errorText(e)));
    });
  }
  return term;
}

// Ends delivery of the shown stream and clears the screen for `id`.
function follow(id: string): PageChannel {
  channel?.close();
  shownId = id;
  const t = screen();
  t.reset();
  $("terminal-shown").textContent = shownLabel();
  const mine = newChannel((frame) => {
    if (channel !== mine) return;
    if (frame.type === "data") t.write(Uint8Array.from(frame.payload.bytes));
    else if (frame.type === "exited") t.write(`\r\n[exited ${frame.payload.code ?? "?"}]\r\n`);
    else if (frame.type === "killed") t.write("\r\n[killed]\r\n");
  });
  channel = mine;
  return mine;
}

async function refresh(): Promise<void> {
  try {
    await workspaceOpened();  // the list is the open workspace's
    const list = await invoke<PtySessionInfo[]>("terminal_list");
    listed = list;
    names = nameAll(list);
    $("terminal-list").replaceChildren(...list.map(row));
    $("terminal-shown").textContent = shownLabel();
  } catch (e) {
    status(errorText(e));
  }
}

const act = (command: string, id: string) => () =>
  void invoke(command, { terminalId: id }).then(refresh, (e) => status(errorText(e)));

function row(s: PtySessionInfo): HTMLElement {
  const li = el("li", {}, el("span", { className: "terminal-label",
                                     text: `${names.get(s.terminalId) ?? ""}: ${s.label || s.title} — ${s.status.state}` }),
                el("code", { text: s.cwd }));
  li.dataset.id = s.terminalId;
  li.append(
    button("Show", () => void attach(s.terminalId)),
    button("Stop", act("terminal_stop", s.terminalId)),
    button("Close", act("terminal_close", s.terminalId)),
  );
  return li;
}

async function attach(id: string): Promise<void> {
  try {
    await invoke("terminal_attach", { terminalId: id, onFrame: follow(id) });
  } catch (e) {
    status(errorText(e));
  }
}

async function create(): Promise<string | null> {
  try {
    const t = screen();
    // The stream is made before the call: frames may come before its answer.
    const pending = follow("");
    const made = await invoke<{ terminalId: string; degraded: string | null }>(
      "terminal_create", { cols: t.cols, rows: t.rows, onFrame: pending });
    shownId = made.terminalId;
    if (made.degraded) status(made.degraded);
    await refresh();
    return made.terminalId;
  } catch (e) {
    status(errorText(e));
    return null;
  }
}

export const view: View = {
  id: "terminal",
  title: "Terminal",
  order: 40,
  mount(root) {
    root.innerHTML = `<div class="row"><button id="terminal-new" type="button">New shell</button>
        <button id="terminal-refresh" type="button">Refresh</button>
        <label>User cap <input id="terminal-cap-user" type="number" min="1" max="64" value="10"></label>
        <label>Agent cap <input id="terminal-cap-agent" type="number" min="1" max="64" value="10"></label>
        <button id="terminal-caps" type="button">Set caps</button></div>
      <ul id="terminal-list"></ul>
      <div id="terminal-news" class="muted"></div>
      <div class="row">Shown: <span id="terminal-shown"></span>
        <button id="terminal-capture" type="button">Copy text</button></div>
      <div id="terminal-screen"></div>
      <pre id="terminal-text"></pre>`;
    $("terminal-new").addEventListener("click", () => void create());
    $("terminal-refresh").addEventListener("click", () => void refresh());
    $("terminal-caps").addEventListener("click", () => {
      const user = Number($<HTMLInputElement>("terminal-cap-user").value);
      const agent = Number($<HTMLInputElement>("terminal-cap-agent").value);
      invoke<{ user: number; agent: number }>("terminal_set_caps", { user, agent }).then(
        (c) => status(`Terminal caps: ${c.user} user, ${c.agent} agent sessions per project.`),
        (e) => status(errorText(e)));
    });
    $("terminal-capture").addEventListener("click", () => {
      if (!shownId) return;
      invoke<{ text: string }>("terminal_capture", { terminalId: shownId }).then(
        (c) => { $("terminal-text").textContent = c.text; }, (e) => status(errorText(e)));
    });
    store.on("folder", () => void refresh());
    // A process an agent started, ended or closed: said here, and the list read again.
    listen<Lifecycle>("terminal://lifecycle", (p) => {
      const what = p.command ?? p.label;
      $("terminal-news").textContent =
        p.phase === "started" ? `An agent started ${what}.`
        : p.phase === "exited" ? `${what} ended (${p.exitCode === null ? p.status : `exit code ${p.exitCode}`}).`
        : `${what} was closed.`;
      void refresh();
    });
    // The window was hidden while agents' processes ran, and is back.
    listen<{ count: number }>("terminal://background-notice", (p) => {
      const text = p.count === 1 ? "1 process an agent started is still running" :
        `${p.count} processes agents started are still running`;
      status(`${text} (see Terminal).`);
      $("terminal-news").textContent = `${text}.`;
      void refresh();
    });
    // The emulator's whole buffer as text, for the page test.
    const screenText = () => {
      const b = term?.buffer.active;
      const lines: string[] = [];
      for (let i = 0; b && i < b.length; i++) lines.push(b.getLine(i)?.translateToString(true) ?? "");
      return lines.join("\n");
    };
    return { create, attach, refresh, shown: () => shownId, screenText };
  },
  shown() {
    void refresh();
    term?.focus();
    if (term && shownId) {
      invoke("terminal_resize", { terminalId: shownId, cols: term.cols, rows: term.rows }).catch(() => {});
    }
  },
};
