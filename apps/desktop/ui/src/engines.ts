// The external engines' programs: whether each is known (and where it is, where it was looked
// for), and installing one with its progress shown. The Updates view and Settings both use
// this, so an install started in one is seen in the other.
import { errorText, invoke, listen } from "./bridge";
import { store } from "./store";

export type EngineKind = "codex" | "claude-code";

// The reply of "codex_status" / "claude_agent_status".
export interface EngineStatus {
  available: boolean;
  path: string | null;            // the program runs from here
  version: string | null;         // noted by an install from the window; null when unknown
  variable: string;               // the variable that points at a program by hand
  variableValue: string | null;   // its value when Mivo started
  beside: string | null;          // the name looked for beside the running program
  installPath: string;            // where Install puts it
  installVersion: string;         // the version Install puts there
}

export type EngineProgress = { engine: string; phase: string; received?: number; total?: number | null;
                               binary?: string; message?: string };

declare module "./store" {
  interface AppEvents { "engine:installed": EngineKind }
}

export const engineNames: Record<EngineKind, string> = { "claude-code": "Claude Agent", codex: "Codex" };

export const isEngineKind = (value: string): value is EngineKind => value === "codex" || value === "claude-code";

export function engineStatus(engine: EngineKind): Promise<EngineStatus> {
  return invoke<EngineStatus>(engine === "codex" ? "codex_status" : "claude_agent_status");
}

// One line on the program: its version and path, or that it is missing.
export function stateText(engine: EngineKind, s: EngineStatus): string {
  const name = engineNames[engine];
  if (!s.available || !s.path) return `${name} isn't installed.`;
  return s.version ? `${name} ${s.version} is installed at ${s.path}.` : `${name} runs from ${s.path} (version unknown).`;
}

// The install button's words: Reinstall when the program in use is the one Install put there.
export function installLabel(engine: EngineKind, s: EngineStatus): string {
  return `${s.available && s.path === s.installPath ? "Reinstall" : "Install"} ${engineNames[engine]} ${s.installVersion}`;
}

// Where the program is looked for, in order, and how to point at one by hand.
export function searchText(s: EngineStatus): string {
  const variable = s.variableValue === null ? `${s.variable} (not set)` : `${s.variable} = ${s.variableValue}`;
  const places = [variable];
  if (s.variableValue === null && s.beside) places.push(`${s.beside} (beside Mivo)`);
  places.push(`${s.installPath} (where Install puts it)`);
  const unusable = s.variableValue !== null && s.path !== s.variableValue
    ? ` ${s.variable} is not used: it names no file, or a program was installed since Mivo started.` : "";
  return `Looked for when Mivo starts, in order: ${places.join(", then ")}.${unusable}` +
    ` To use a program of your own, start Mivo with ${s.variable}=/path/to/the/program (a restart is needed).`;
}

// A download's size for people: megabytes with one decimal ("7.7 MB").
export function sizeText(bytes: number): string {
  return `${(bytes / 1e6).toFixed(1)} MB`;
}

// Shows one progress event in `bar` and `out`.
export function showProgress(p: EngineProgress, bar: HTMLProgressElement, out: HTMLElement): void {
  const name = isEngineKind(p.engine) ? engineNames[p.engine] : p.engine;
  bar.hidden = p.phase === "done" || p.phase === "failed";
  if (p.phase === "downloading") {
    if (p.total) { bar.max = p.total; bar.value = p.received ?? 0; } else bar.removeAttribute("value");
    out.textContent = `Downloading ${name}: ${sizeText(p.received ?? 0)}${p.total ? ` of ${sizeText(p.total)}` : ""}.`;
  } else if (p.phase === "verifying") out.textContent = `Checking ${name}…`;
  else if (p.phase === "installing") out.textContent = `Installing ${name}…`;
  else if (p.phase === "done") out.textContent = `${name} is installed at ${p.binary ?? ""}.`;
  else out.textContent = p.message ?? "";
}

// Hears every install's progress (from either view).
export function onProgress(fn: (p: EngineProgress) => void): () => void {
  return listen<EngineProgress>("engine-install://progress", fn);
}

// Installs `engine`, `button` disabled meanwhile; a failure is written to `out`. The host
// points at the program only once the command answers, so "engine:installed" follows that.
export async function installEngine(engine: EngineKind, button: HTMLButtonElement, out: HTMLElement): Promise<boolean> {
  button.disabled = true;
  try {
    await invoke("engine_install", { engine });
    store.emit("engine:installed", engine);
    return true;
  } catch (e) {
    out.textContent = errorText(e);
    return false;
  } finally {
    button.disabled = false;
  }
}
