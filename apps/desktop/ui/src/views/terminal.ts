// The terminal panel: the project's shells and the agents' terminals, listed; one shown at a
// time in a terminal emulator fed by its frame channel (the creation stream for a shell opened
// here, an attachment — scrollback replayed, then live output — for any other).
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";

import { errorText, invoke, listen } from "../bridge";
import { $, button, el } from "../dom";
import { workspaceOpened } from "../project";
import { save, saved, status, store } from "../store";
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

// What the page draws of the shown terminal's output. Output waits in a queue and goes to the
// emulator one piece at a time, at most `kPiece` bytes, the next only once the emulator has
// parsed the last (the emulator slices its own parsing by frames, so a frame's work stays
// small). The queue holds at most `kBacklog` bytes, more than the screen and its scrollback
// show: a program that writes faster than that is drawn from its newest output, the skipped
// part said by a note, so the screen keeps up with the program and with the keys typed.
const kPiece = 64 * 1024;
const kBacklog = 256 * 1024;

const megabytes = (n: number) => `${(n / 1_000_000).toFixed(1)} MB`;

class Output {
  private queue: Uint8Array[] = [];
  private queued = 0;
  private skipped = 0;
  private unsaid = 0;  // skipped since the last note
  private busy = false;
  private ended = false;
  constructor(private readonly t: Terminal) {}

  write(data: Uint8Array | string): void {
    if (this.ended) return;
    const bytes = typeof data === "string" ? new TextEncoder().encode(data) : data;
    if (bytes.length === 0) return;
    this.queue.push(bytes);
    this.queued += bytes.length;
    this.trim();
    this.pump();
  }

  // Stops drawing: a later piece's answer finds nothing to do.
  end(): void {
    this.ended = true;
    this.queue = [];
    this.queued = 0;
  }

  // Bytes waiting to be drawn, and bytes skipped so far (for the page test and the benchmark).
  counts(): { queued: number; skipped: number; busy: boolean } {
    return { queued: this.queued, skipped: this.skipped, busy: this.busy };
  }

  private trim(): void {
    let dropped = 0;
    while (this.queued > kBacklog) {
      const first = this.queue[0];
      const excess = this.queued - kBacklog;
      if (first.length <= excess) {
        this.queue.shift();
        this.queued -= first.length;
        dropped += first.length;
        continue;
      }
      // Cut inside the oldest piece, after a line break where there is one.
      const newline = first.indexOf(0x0a, excess);
      const cut = newline >= 0 ? newline + 1 : excess;
      this.queue[0] = first.subarray(cut);
      this.queued -= cut;
      dropped += cut;
    }
    this.skipped += dropped;
    this.unsaid += dropped;
  }

  private take(): Uint8Array {
    let size = 0;
    const parts: Uint8Array[] = [];
    while (this.queue.length && size < kPiece) {
      const first = this.queue[0];
      const room = kPiece - size;
      if (first.length <= room) {
        parts.push(first);
        this.queue.shift();
        size += first.length;
      } else {
        parts.push(first.subarray(0, room));
        this.queue[0] = first.subarray(room);
        size += room;
      }
    }
    this.queued -= size;
    if (parts.length === 1) return parts[0];
    const out = new Uint8Array(size);
    let at = 0;
    for (const part of parts) { out.set(part, at); at += part.length; }
    return out;
  }

  private pump(): void {
    if (this.busy || this.ended || this.queue.length === 0) return;
    this.busy = true;
    if (this.unsaid > 0) {
      this.t.write(`\r\n\x1b[2m[${megabytes(this.unsaid)} of output not drawn, to keep up]\x1b[0m\r\n`);
      this.unsaid = 0;
    }
    this.t.write(this.take(), () => {
      this.busy = false;
      this.pump();
    });
  }
}

let term: Terminal | null = null;
let typing: Promise<unknown> = Promise.resolve();
let output: Output | null = null;
let shownId: string | null = null;
let channel: PageChannel | null = null;
// Counts the terminals shown: a list read before the last one was shown may not know it yet.
let showings = 0;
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
    // Typed keys go out one write after another, in the order typed (calls that overlapped
    // could reach the shell out of order).
    term.onData((data) => {
      const id = shownId;
      if (!id) return;
      typing = typing.then(() => invoke("terminal_write", { terminalId: id, data })).catch((e) => status(errorText(e)));
    });
  }
  return term;
}

// A shell's end is said on its screen and in the list at once.
function draw(to: Output, frame: Frame): void {
  if (frame.type === "data") to.write(Uint8Array.from(frame.payload.bytes));
  else if (frame.type === "exited") to.write(`\r\n[exited ${frame.payload.code ?? "?"}]\r\n`);
  else if (frame.type === "killed") to.write("\r\n[killed]\r\n");
  if (frame.type === "exited" || frame.type === "killed") void refresh();
}

// Shows `id` on a cleared screen, drawn from `mine` (the shown stream before it is ended).
function show(id: string, mine: PageChannel, early: Frame[] = []): Output {
  if (channel !== mine) channel?.close();
  output?.end();
  shownId = id;
  ++showings;
  // What was said of another terminal's end is not this one's.
  $("terminal-news").textContent = "";
  const t = screen();
  t.reset();
  const to = new Output(t);
  output = to;
  channel = mine;
  for (const frame of early) draw(to, frame);
  $("terminal-shown").textContent = shownLabel();
  return to;
}

// Ends delivery of the shown stream and shows `id` from the channel made here.
function follow(id: string): PageChannel {
  const mine: PageChannel = newChannel((frame) => { if (channel === mine && output) draw(output, frame); });
  show(id, mine);
  return mine;
}

// The shown terminal is gone (closed, or its folder's shells ended): its screen goes with it, and
// keys typed reach no terminal.
function showNone(): void {
  channel?.close();
  channel = null;
  output?.end();
  output = null;
  shownId = null;
  term?.reset();
}

async function refresh(): Promise<void> {
  try {
    await workspaceOpened();  // the list is the open workspace's
    const asked = showings;
    const list = await invoke<PtySessionInfo[]>("terminal_list");
    listed = list;
    if (shownId && asked === showings && !list.some((s) => s.terminalId === shownId)) showNone();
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

// A new shell, shown once it is made. The stream is made before the call (frames may come
// before its answer) and held back until then: a refused shell leaves the shown one shown.
async function create(): Promise<string | null> {
  const t = screen();
  const early: Frame[] = [];
  let shown = false;
  const pending: PageChannel = newChannel((frame) => {
    if (!shown) early.push(frame);
    else if (channel === pending && output) draw(output, frame);
  });
  try {
    const made = await invoke<{ terminalId: string; degraded: string | null }>(
      "terminal_create", { cols: t.cols, rows: t.rows, onFrame: pending });
    show(made.terminalId, pending, early);
    shown = true;
    if (made.degraded) status(made.degraded);
    await refresh();
    return made.terminalId;
  } catch (e) {
    pending.close();
    status(errorText(e));
    return null;
  }
}

// The caps in force: the program's own at start (10 and 10), then what it answered.
let caps = { user: 10, agent: 10 };

function showCaps(): void {
  $<HTMLInputElement>("terminal-cap-user").value = String(caps.user);
  $<HTMLInputElement>("terminal-cap-agent").value = String(caps.agent);
}

// A cap field's value: a whole number from 1 to 64, or null.
function capOf(id: string): number | null {
  const text = $<HTMLInputElement>(id).value.trim();
  if (!/^[0-9]+$/.test(text)) return null;
  const n = Number(text);
  return n >= 1 && n <= 64 ? n : null;
}

async function setCaps(): Promise<void> {
  const user = capOf("terminal-cap-user"), agent = capOf("terminal-cap-agent");
  if (user === null || agent === null) {
    const which = user === null && agent === null ? "The user and agent caps" : user === null ? "The user cap" : "The agent cap";
    showCaps();
    status(`${which} must be a whole number from 1 to 64; the caps stay ${caps.user} user and ${caps.agent} agent sessions.`);
    return;
  }
  await applyCaps(user, agent, true);
}

// The caps are the person's setting: kept by the page and given to the program again at each start.
async function applyCaps(user: number, agent: number, said: boolean): Promise<void> {
  try {
    caps = await invoke<{ user: number; agent: number }>("terminal_set_caps", { user, agent });
    save({ terminalCaps: caps });
    showCaps();
    if (said) status(`Terminal caps: ${caps.user} user, ${caps.agent} agent sessions per project.`);
  } catch (e) { status(errorText(e)); }
}

function keptCaps(): void {
  const kept = saved().terminalCaps as { user?: unknown; agent?: unknown } | undefined;
  const ok = (n: unknown): n is number => typeof n === "number" && Number.isInteger(n) && n >= 1 && n <= 64;
  if (kept && ok(kept.user) && ok(kept.agent)) void applyCaps(kept.user, kept.agent, false);
}

// The text selected in the shown terminal, or else its whole text (no colours or control
// sequences), on the clipboard: lines end with a newline alone.
async function copyText(): Promise<void> {
  if (!shownId) { status("Show a terminal first."); return; }
  try {
    const selected = term?.hasSelection() ? term.getSelection() : "";
    const text = selected || (await invoke<{ text: string }>("terminal_capture", { terminalId: shownId })).text;
    await invoke("clipboard_write_text", { text: text.replace(/\r\n?/g, "\n") });
    status(selected ? "Copied the selection." : "Copied.");
  } catch (e) { status(errorText(e)); }
}

export const view: View = {
  id: "terminal",
  title: "Terminal",
  order: 40,
  mount(root) {
    root.innerHTML = `<div class="row"><button id="terminal-new" type="button">New shell</button>
        <button id="terminal-refresh" type="button">Refresh</button>
        <label>User cap <input id="terminal-cap-user" type="number" min="1" max="64" step="1" value="10"></label>
        <label>Agent cap <input id="terminal-cap-agent" type="number" min="1" max="64" step="1" value="10"></label>
        <button id="terminal-caps" type="button">Set caps</button></div>
      <ul id="terminal-list"></ul>
      <div id="terminal-news" class="muted"></div>
      <div class="row">Shown: <span id="terminal-shown"></span>
        <button id="terminal-capture" type="button">Copy text</button></div>
      <div id="terminal-screen"></div>`;
    $("terminal-new").addEventListener("click", () => void create());
    $("terminal-refresh").addEventListener("click", () => void refresh());
    $("terminal-caps").addEventListener("click", () => void setCaps());
    $("terminal-capture").addEventListener("click", () => void copyText());
    keptCaps();
    store.on("folder", () => void refresh());
    // Untrust ends the folder's shells: the list says so at once. (Opening a folder is the
    // "folder" change above.)
    store.on("trusted", (trusted) => { if (trusted === false) void refresh(); });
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
    return { create, attach, refresh, shown: () => shownId, screenText, drawing: () => output?.counts() ?? null,
             selectAll: () => term?.selectAll() };
  },
  shown() {
    void refresh();
    term?.focus();
    if (term && shownId) {
      invoke("terminal_resize", { terminalId: shownId, cols: term.cols, rows: term.rows }).catch(() => {});
    }
  },
};
