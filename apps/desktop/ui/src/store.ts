// The page's shared state and events. One store for the whole page: views read it, change it
// with `set`, and hear the keys they care about with `on`. A view that needs a key or an event
// of its own adds it to `AppState` or `AppEvents` from its own module:
//
//   declare module "../store" { interface AppState { gitBranch: string } }
//
// What must outlive a reload or a restart goes through `saved`/`save` (the page's own storage).

export type Road = "gateway" | "ollama";
// The coding engine of a run: the built-in one, the Codex app-server or the Claude Agent program.
export type Engine = "quarle" | "codex" | "claude-code";

export interface ModelSettings {
  road: Road;
  provider: string;
  model: string;
  gateway: string;
  ollama: string;
  level: "manual" | "auto";
  // Under "Ask me": "ask" puts every command to the person; "common" lets ordinary commands
  // inside the project run without a card.
  commands: "ask" | "common";
  engine: Engine;
}

export interface AppState {
  folder: string;            // the chosen project folder, "" when none
  trusted: boolean | null;   // whether `folder` is trusted; null while unknown
  status: string;            // the header's one line of news
  view: string;              // the id of the view on screen
  model: ModelSettings;
  theme: string;
}

// Events that are news rather than state: payloads by name.
export interface AppEvents {
  "view:shown": string;      // a view came on screen (its id)
}

type Listener<T> = (value: T) => void;

class Store {
  private listeners = new Map<string, Set<Listener<never>>>();

  constructor(public readonly state: AppState) {}

  set(patch: Partial<AppState>): void {
    const changed: string[] = [];
    for (const [key, value] of Object.entries(patch)) {
      const k = key as keyof AppState;
      if (this.state[k] === value) continue;
      (this.state as unknown as Record<string, unknown>)[k] = value;
      changed.push(key);
    }
    for (const key of changed) this.fire("state:" + key, (this.state as unknown as Record<string, unknown>)[key]);
  }

  // Hears changes of one key of the state; returns the function that stops it.
  on<K extends keyof AppState>(key: K, fn: Listener<AppState[K]>): () => void {
    return this.add("state:" + String(key), fn);
  }

  emit<E extends keyof AppEvents>(event: E, payload: AppEvents[E]): void {
    this.fire("event:" + String(event), payload);
  }

  listen<E extends keyof AppEvents>(event: E, fn: Listener<AppEvents[E]>): () => void {
    return this.add("event:" + String(event), fn);
  }

  private add<T>(name: string, fn: Listener<T>): () => void {
    let set = this.listeners.get(name);
    if (!set) this.listeners.set(name, (set = new Set()));
    set.add(fn as Listener<never>);
    return () => set.delete(fn as Listener<never>);
  }

  private fire(name: string, value: unknown): void {
    for (const fn of [...(this.listeners.get(name) ?? [])]) {
      try {
        (fn as Listener<unknown>)(value);
      } catch (e) {
        console.error(e);
      }
    }
  }
}

// ---- the page's own storage (survives reloads and restarts) ----

const PAGE_KEY = "mivo.page";

export type Saved = Record<string, unknown>;

export function saved(): Saved {
  try {
    const value: unknown = JSON.parse(localStorage.getItem(PAGE_KEY) ?? "{}");
    return value && typeof value === "object" ? (value as Saved) : {};
  } catch {
    return {};
  }
}

// A list of texts the page keeps (what is not a text is left out).
export function savedStrings(key: string): string[] {
  const value = saved()[key];
  return Array.isArray(value) ? value.filter((s): s is string => typeof s === "string") : [];
}

export function save(patch: Saved): void {
  localStorage.setItem(PAGE_KEY, JSON.stringify(Object.assign(saved(), patch)));
}

export const defaultModel: ModelSettings = {
  road: "gateway", provider: "anthropic", model: "", gateway: "", ollama: "http://127.0.0.1:11434", level: "manual",
  commands: "common", engine: "quarle",
};

function initialState(): AppState {
  const s = saved();
  const model = { ...defaultModel, ...((s.model as Partial<ModelSettings> | undefined) ?? {}) };
  return {
    folder: typeof s.folder === "string" ? s.folder : "",
    trusted: null,
    status: "",
    view: typeof s.view === "string" ? s.view : "",
    model,
    theme: typeof s.theme === "string" ? s.theme : "",
  };
}

export const store = new Store(initialState());

export function status(text: string): void {
  store.set({ status: text });
}
