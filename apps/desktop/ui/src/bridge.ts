// The program's side of the page: `window.__mivo`, which the window shell injects into the
// app's own top frame. Commands answer a promise; events arrive on named channels.

export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

interface Bridge {
  invoke(command: string, args?: unknown): Promise<unknown>;
  listen(event: string, fn: (e: BridgeEvent) => void): () => void;
  // Where the window serves the media files it allowed ("" when nowhere).
  mediaBase: string;
}

declare global {
  interface Window {
    __mivo: Bridge;
  }
}

const bridge = (): Bridge => window.__mivo;

// Calls a command of the program. The answer's type is the caller's promise to itself: the
// command's own reference says what it returns.
export function invoke<T = unknown>(command: string, args: object = {}): Promise<T> {
  return bridge().invoke(command, args) as Promise<T>;
}

// Hears an event the program sends (e.g. "agent://app"); returns the function that stops it.
export function listen<T = unknown>(event: string, fn: (payload: T) => void): () => void {
  return bridge().listen(event, (e) => fn(e.payload as T));
}

// The URL a player loads an allowed media file from (the absolute path `workspace_media_path`
// answered); the asset scheme when the window serves media nowhere else.
export function mediaUrl(file: string): string {
  const path = file.split("/").map(encodeURIComponent).join("/");
  return (bridge().mediaBase || "asset://localhost") + path;
}

// A command's failure as a sentence: a plain text, an {type, message} error, or a rejection
// whose message is itself {code, message}.
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === "object" && "message" in e) {
    const m = (e as { message: unknown }).message;
    if (typeof m === "string") return m;
    if (m && typeof m === "object" && "message" in m && typeof (m as { message: unknown }).message === "string")
      return (m as { message: string }).message;
  }
  return JSON.stringify(e);
}
