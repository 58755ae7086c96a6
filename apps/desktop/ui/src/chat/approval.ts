// What a tool call will do, for its approval card and its expanded row: the command line, the
// path, and for write_file and edit_file the change as a diff, worked out from the call's
// arguments against the file as it is now, the way the tool itself will. A call or a result
// that carries its change as a unified diff (a "diff" text: Codex's patches, the file tools'
// results) shows that diff.
import { parsePatch, structuredPatch } from "diff";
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

// A unified diff as the engines send it (one or more files, each with its "--- "/"+++ " lines
// and hunks), line by line; text that is no such diff is shown as it is.
export function renderPatch(text: string): HTMLElement {
  const box = el("div", { className: "diff" });
  if (text.length > kDiffChars) {
    box.append(el("div", { className: "diff-note", text: "The change is too large to show here." }));
    return box;
  }
  let files: ReturnType<typeof parsePatch> = [];
  try { files = parsePatch(text); } catch { files = []; }
  if (files.every((f) => f.hunks.length === 0)) {
    if (!text.trim()) {
      box.append(el("div", { className: "diff-note", text: "No change to the file's text." }));
      return box;
    }
    for (const line of text.replace(/\n$/, "").split("\n")) {
      const kind = line.startsWith("+") ? "diff-add" : line.startsWith("-") ? "diff-del" : "diff-ctx";
      box.append(el("div", { className: kind, text: line }));
    }
    return box;
  }
  const bare = (name: string | undefined) => (name ?? "").replace(/^[ab]\//, "");
  for (const f of files) {
    const from = bare(f.oldFileName), to = bare(f.newFileName);
    const title = to === "/dev/null" ? `${from} (deleted)` : from === "/dev/null" ? `${to} (new)` : to || from;
    if (title) box.append(el("div", { className: "diff-hunk", text: title }));
    for (const hunk of f.hunks) {
      box.append(el("div", { className: "diff-hunk",
        text: `@@ -${hunk.oldStart},${hunk.oldLines} +${hunk.newStart},${hunk.newLines} @@` }));
      for (const line of hunk.lines) {
        if (line.startsWith("\\")) continue;  // "\ No newline at end of file"
        const kind = line.startsWith("+") ? "diff-add" : line.startsWith("-") ? "diff-del" : "diff-ctx";
        box.append(el("div", { className: kind, text: line }));
      }
    }
  }
  return box;
}

// A finished call's row: its arguments and its result. A change either of them carries as a
// unified diff ("diff": Codex's patches, the file tools' results) is shown as that diff, not
// as escaped text inside the JSON.
export function describeFinished(args: unknown, result: unknown): HTMLElement[] {
  const diffOf = (v: unknown) => { const d = asArgs(v).diff; return typeof d === "string" && d ? d : null; };
  const without = (v: unknown) => { const { diff: _, ...rest } = asArgs(v); return rest; };
  const json = (v: unknown) => el("pre", { text: typeof v === "string" ? v : JSON.stringify(v, null, 2) });
  const change = diffOf(result) ?? diffOf(args);
  const out: HTMLElement[] = [el("div", { className: "label", text: "Arguments" }), json(diffOf(args) ? without(args) : args)];
  if (change) out.push(el("div", { className: "label", text: "Change" }), renderPatch(change));
  if (result !== undefined && !(diffOf(result) && Object.keys(without(result)).length === 0))
    out.push(el("div", { className: "label", text: "Result" }), json(diffOf(result) ? without(result) : result));
  return out;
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
  if (typeof a.diff === "string" && name !== "write_file" && name !== "edit_file") box.append(renderPatch(a.diff));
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
