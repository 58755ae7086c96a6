// Putting files into the project from outside it (Files view): files picked from the computer,
// or an image pasted into the view, are written into the chosen project folder as they are.
import { errorText, invoke } from "./bridge";
import { confirmAction } from "./dialog";
import { $ } from "./dom";
import { diskText } from "./project_files";
import { status } from "./store";

interface Picked { name: string; dataBase64: string | null }

// The folder inside the project the files go to ("" is the project folder itself).
function folder(): string | null {
  const typed = $<HTMLInputElement>("files-import-to").value.trim().replace(/^\.?\/+/, "").replace(/\/+$/, "");
  return typed.split("/").some((p) => p === "..") ? null : typed;
}

// A file that cannot be read as text (an image, say) is there all the same.
const exists = async (path: string) => (await diskText(path)) !== null;

// Writes each file under the chosen folder; one already there is replaced only when the person says so.
export async function putIntoProject(files: Picked[], done: () => void): Promise<void> {
  const into = folder();
  if (into === null) { status("Type a folder inside the project (without \"..\")."); return; }
  const written: string[] = [];
  for (const f of files) {
    const path = into ? `${into}/${f.name}` : f.name;
    if (f.dataBase64 === null) { status(`${f.name} is too large to add.`); continue; }
    if (await exists(path) && !(await confirmAction(`Replace ${path}?`,
      `${path} is already in the project. Adding ${f.name} replaces it; this cannot be undone.`, "Replace"))) continue;
    try {
      await invoke("workspace_write_binary", { path, base64Data: f.dataBase64 });
      written.push(path);
    } catch (e) { status(errorText(e)); return; }
  }
  if (written.length) {
    status(`Added ${written.join(", ")}.`);
    done();
  }
}

const EXT: Record<string, string> = { "image/png": "png", "image/jpeg": "jpg", "image/gif": "gif", "image/webp": "webp" };

function pastedName(type: string, at: Date, n: number): string {
  const pad = (v: number) => String(v).padStart(2, "0");
  const stamp = `${at.getFullYear()}${pad(at.getMonth() + 1)}${pad(at.getDate())}-${pad(at.getHours())}${pad(at.getMinutes())}${pad(at.getSeconds())}`;
  return `pasted-${stamp}${n ? `-${n + 1}` : ""}.${EXT[type] ?? "png"}`;
}

function base64(data: ArrayBuffer): string {
  const bytes = new Uint8Array(data);
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

export function mountFilesImport(root: HTMLElement, view: HTMLElement, done: () => void): void {
  root.innerHTML = `<div class="row"><input id="files-import-to" placeholder="Folder in the project for added files (empty: the project folder)" spellcheck="false">
    <button id="files-import" type="button">Add files to the project…</button></div>
    <div class="muted">Or paste an image here: click anywhere in Files outside a text field and press Ctrl+V; it is saved into that folder.</div>`;
  $("files-import").addEventListener("click", async () => {
    try {
      const picked = await invoke<Picked[]>("attachment_pick", { extensions: [] });
      if (picked.length) await putIntoProject(picked, done);
    } catch (e) { status(errorText(e)); }
  });
  // A click on the view's words or on an empty part of it gives the view the focus, and Ctrl+V
  // (or Shift+Insert) there, or while nothing has the focus, adds the clipboard's image: the
  // engine sends no paste from a place that takes no text.
  view.tabIndex = -1;
  document.addEventListener("keydown", (ev) => {
    const paste = (ev.ctrlKey && !ev.shiftKey && !ev.altKey && !ev.metaKey && ev.key.toLowerCase() === "v") ||
                  (ev.shiftKey && !ev.ctrlKey && !ev.altKey && ev.key === "Insert");
    if (!paste || ev.defaultPrevented || view.hidden || editable(ev.target)) return;
    const at = document.activeElement;
    if (at && at !== document.body && !view.contains(at)) return;
    ev.preventDefault();
    void pasteFromClipboard(new Date(), done);
  });
  // Outside a text field the engine pastes only when "beforepaste" is cancelled: without it
  // Paste from the view's menu never reaches the listener below.
  view.addEventListener("beforepaste", (ev) => { if (!editable(ev.target)) ev.preventDefault(); });
  view.addEventListener("paste", (ev) => {
    const images = pastedImages(ev.clipboardData);
    const at = new Date();
    if (images.length === 0) {
      if (!editable(ev.target)) void pasteFromClipboard(at, done);
      return;
    }
    ev.preventDefault();
    void Promise.all(images.map(async (f, i) => ({ name: pastedName(f.type, at, i), dataBase64: base64(await f.arrayBuffer()) })))
      .then((files) => putIntoProject(files, done))
      .catch((e) => status(`The pasted image was not added: ${errorText(e)}`));
  });
}

// The engine hands a paste no copied image data: the program reads the clipboard's image itself.
async function pasteFromClipboard(at: Date, done: () => void): Promise<void> {
  try {
    const image = await invoke<{ dataBase64: string } | null>("clipboard_read_image", {});
    if (!image) { status("Nothing to add: the clipboard holds no image. Copy an image first, or add files with the button."); return; }
    await putIntoProject([{ name: pastedName("image/png", at, 0), dataBase64: image.dataBase64 }], done);
  } catch (e) { status(`The pasted image was not added: ${errorText(e)}`); }
}

// A text field takes its own pastes.
function editable(target: EventTarget | null): boolean {
  return target instanceof HTMLElement && (target.isContentEditable || target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement);
}

// The images on the clipboard: copied image data comes as items of kind "file", which the
// engine does not always list among the files.
function pastedImages(data: DataTransfer | null): File[] {
  if (!data) return [];
  const files = [...data.files];
  for (const item of data.items) {
    if (item.kind !== "file" || !item.type.startsWith("image/")) continue;
    const file = item.getAsFile();
    if (file && !files.some((f) => f.name === file.name && f.size === file.size && f.type === file.type)) files.push(file);
  }
  return files.filter((f) => f.type.startsWith("image/"));
}
