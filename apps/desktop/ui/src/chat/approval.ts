// What a tool call will do, for its approval card and its expanded row: the command line, the
// path, and for write_file and edit_file the change as a diff, worked out from the call's
// arguments against the file as it is now, the way the tool itself will.
import { structuredPatch } from "diff";
import { errorText, invoke } from "../bridge";
import { el } from "../dom";

type Args = Record<string, unknown>;

// Keys a path may come under, in the order the tools read them.
const kPathKeys = ["path", "file_path", "filePath", "filepath", "filename", "file_name", "file", "target_file"];
// Files longer than this are not diffed on the page (the diff is quadratic at worst).
const kDiffChars = 200_000;

const asArgs = (v: unknown): Args => (v && typeof v === "object" && !Array.isArray(v) ? (v as Args) : {});

export function pathOf(args: unknown): string | null {
  const a = asArgs(args);
  for (const key of kPathKeys) {
    const v = a[key];
    if (typeof v === "string" && v) return v;
  }
  return null;
}

export function commandOf(args: unknown): string | null {
  const v = asArgs(args).command;
  return typeof v === "string" && v ? v : null;
}

// A one-line summary of a call: its command line or its path.
export function summaryOf(name: string, args: unknown): string {
  const command = commandOf(args);
  if (command) return `${name}: ${command}`;
  const path = pathOf(args);
  return path ? `${name} ${path}` : name;
}

// Non-overlapping matches from the left, as edit_file counts them (an empty needle matches an
// empty file once); stops at two.
function matches(text: string, needle: string): number[] {
  const found: number[] = [];
  for (let from = 0; found.length < 2 && from <= text.length;) {
    const at = text.indexOf(needle, from);
    if (at < 0) break;
    found.push(at);
    from = at + Math.max(needle.length, 1);
  }
  return found;
}

export function renderDiff(path: string, before: string, after: string): HTMLElement {
  const box = el("div", { className: "diff" });
  if (before.length > kDiffChars || after.length > kDiffChars) {
    box.append(el("div", { className: "diff-note", text: `The change to ${path} is too large to show here.` }));
    return box;
  }
  const patch = structuredPatch(path, path, before, after, "", "", { context: 3 });
  if (patch.hunks.length === 0) {
    box.append(el("div", { className: "diff-note", text: "No change to the file's text." }));
    return box;
  }
  for (const hunk of patch.hunks) {
    box.append(el("div", { className: "diff-hunk",
      text: `@@ -${hunk.oldStart},${hunk.oldLines} +${hunk.newStart},${hunk.newLines} @@` }));
    for (const line of hunk.lines) {
      const kind = line.startsWith("+") ? "diff-add" : line.startsWith("-") ? "diff-del" : "diff-ctx";
      if (line.startsWith("\\")) continue;  // "\ No newline at end of file"
      box.append(el("div", { className: kind, text: line }));
    }
  }
  return box;
}

// The file's text now: "" for a file that does not exist yet, or null with the reason when it
// cannot be read.
async function currentText(path: string): Promise<{ text: string | null; note?: string }> {
  try {
    const file = await invoke<{ content: string; truncated: boolean }>("workspace_read_file", { path });
    if (file.truncated) return { text: null, note: "The file is too large to compare here." };
    return { text: file.content };
  } catch (e) {
    const message = errorText(e);
    if (/No such file|does not exist|not found/i.test(message) && !message.startsWith("Command "))
      return { text: "", note: "A new file." };
    return { text: null, note: `The file's current text could not be read: ${message}` };
  }
}

function str(v: unknown): string | null {
  return typeof v === "string" ? v : null;
}

// What the call will do, filled in as far as the page can tell.
export function describeCall(name: string, args: unknown): HTMLElement {
  const box = el("div", { className: "call-detail" });
  const command = commandOf(args);
  if (command) box.append(el("pre", { className: "command", text: `$ ${command}` }));
  const path = pathOf(args);
  if (path && !command) box.append(el("div", { className: "call-path", text: path }));
  const a = asArgs(args);
  if (path && (name === "write_file" || name === "edit_file")) {
    const slot = el("div", { className: "diff-slot", text: "Comparing with the file…" });
    box.append(slot);
    void (async () => {
      const now = await currentText(path);
      slot.textContent = "";
      if (now.note) slot.append(el("div", { className: "diff-note", text: now.note }));
      if (name === "write_file") {
        const content = str(a.content);
        if (content === null) { slot.append(el("div", { className: "diff-note", text: "The call has no content." })); return; }
        slot.append(renderDiff(path, now.text ?? "", content));
        return;
      }
      const oldString = str(a.oldString) ?? "", newString = str(a.newString);
      if (newString === null) { slot.append(el("div", { className: "diff-note", text: "The call has no newString." })); return; }
      if (now.text === null) { slot.append(renderDiff(path, oldString, newString)); return; }
      const found = matches(now.text, oldString);
      if (found.length !== 1) {
        slot.append(el("div", { className: "diff-note",
          text: found.length === 0 ? "The text to replace is not in the file: the edit will fail."
                                   : "The text to replace occurs more than once: the edit will fail." }));
        return;
      }
      const at = found[0] ?? 0;
      slot.append(renderDiff(path, now.text, now.text.slice(0, at) + newString + now.text.slice(at + oldString.length)));
    })();
  }
  const details = el("details", { className: "call-args" }, el("summary", { text: "Arguments" }),
    el("pre", { text: JSON.stringify(args, null, 2) }));
  box.append(details);
  return box;
}
