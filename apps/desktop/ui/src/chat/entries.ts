// What the readers of run events share: a payload's text and number fields, and the
// conversation's entries (a call's row, a new entry, a call still open).
import type { Conversation, Entry, ToolCall } from "./types";

export const str = (v: unknown): string => (typeof v === "string" ? v : "");
export const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

// The row of a call of this run. Call ids are the run's own: some gateways and local servers
// number their calls afresh in each reply ("call_1" again), so a row is found by the run's id
// and the call's id together, and the newest such row is the one meant.
export function toolIndex(c: Conversation, runId: string, id: string): number {
  for (let i = c.entries.length - 1; i >= 0; i--) {
    const e = c.entries[i];
    if (e && e.kind === "tool" && e.call.id === id && e.call.runId === runId) return i;
  }
  return -1;
}

// Adds `entry`, noting it among the changed; its index.
export function push(c: Conversation, entry: Entry, changed: number[]): number {
  c.entries.push(entry);
  changed.push(c.entries.length - 1);
  return c.entries.length - 1;
}

export const open = (call: ToolCall) => call.outcome === "running" || call.outcome === "waiting";
