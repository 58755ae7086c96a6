// What still works in a project folder, which untrusting or closing it ends: its runs,
// background agents, shells and the processes agents started there, as the program counts
// them. Counted before the question, to ask it; what ended is what the program counted when it
// ended it (work that finished meanwhile is not in it).
import { invoke } from "./bridge";

export interface Going { runs: number; agents: number; shells: number; processes: number }

const nothing = (): Going => ({ runs: 0, agents: 0, shells: 0, processes: 0 });

const count = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) && v > 0 ? Math.floor(v) : 0);

// The counts of a reply of the program ({runs, agents, shells, processes}); none: nothing.
export function goingOf(reply: unknown): Going {
  const o = (reply ?? {}) as Record<string, unknown>;
  return { runs: count(o.runs), agents: count(o.agents), shells: count(o.shells), processes: count(o.processes) };
}

export async function goingIn(path: string): Promise<Going> {
  try {
    return goingOf(await invoke<unknown>("workspace_work", { path }));
  } catch { return nothing(); /* a program without the count: nothing said about what runs */ }
}

const counted = (n: number, one: string, many: string) => (n === 1 ? `1 ${one}` : n ? `${n} ${many}` : "");

// "1 run, 2 shells and 1 process an agent started", or "" for nothing.
export function goingWords(g: Going): string {
  const parts = [counted(g.runs, "run", "runs"), counted(g.agents, "background agent", "background agents"),
                 counted(g.shells, "shell", "shells"),
                 counted(g.processes, "process an agent started", "processes agents started")].filter(Boolean);
  return parts.length > 1 ? `${parts.slice(0, -1).join(", ")} and ${parts[parts.length - 1]}` : parts.join("");
}

// " Ended 1 run here.", or "" for nothing.
export function endedNews(g: Going): string {
  const words = goingWords(g);
  return words ? ` Ended ${words} here.` : "";
}
