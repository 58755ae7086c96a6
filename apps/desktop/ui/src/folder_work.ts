// What still works in a project folder, which untrusting or closing it ends: its runs and
// background agents (as the program counts them), and for untrusting the shells and the
// processes agents started. Counted before the question, to ask it and to say what ended.
import { invoke } from "./bridge";

export interface Going { runs: number; agents: number; shells: number; processes: number }

interface Session { status: { state: string }; owner: { kind: string } }

export async function goingIn(path: string, withShells: boolean): Promise<Going> {
  const going: Going = { runs: 0, agents: 0, shells: 0, processes: 0 };
  try {
    const work = await invoke<{ runs: number; agents: number }>("workspace_work", { path });
    going.runs = work.runs;
    going.agents = work.agents;
  } catch { /* a program without the count: nothing said about runs */ }
  if (!withShells) return going;
  try {
    const running = (await invoke<Session[]>("terminal_list")).filter((s) => s.status.state === "running");
    going.shells = running.filter((s) => s.owner.kind !== "agent").length;
    going.processes = running.length - going.shells;
  } catch { /* no terminals to count */ }
  return going;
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
