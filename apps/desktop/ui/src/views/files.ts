// The open project's files by hand: the tree, a text editor, image and media previews, new
// files, copy, rename and delete; a document saved elsewhere, attachments picked, a plan saved.
import { errorText, invoke, mediaUrl } from "../bridge";
import { active } from "../chat/conversations";
import { $, el } from "../dom";
import { workspaceOpened } from "../project";
import { status, store } from "../store";
import type { View } from "../view";

interface Entry { path: string; name: string; isDir: boolean; depth: number }
interface Picked { name: string; dataBase64: string | null }

const IMAGE = /\.(png|jpe?g|gif|bmp|webp|avif|ico|svg)$/i;
const MEDIA = /\.(opus|flac|mp3|wav|m4a|aac|ogg|oga|webm|mp4|m4v|mov|ogv)$/i;
const VIDEO = /\.(webm|mp4|m4v|mov|ogv)$/i;

const box = (id: string) => $<HTMLInputElement>(id);

async function refresh(): Promise<void> {
  if (!store.state.folder || !(await workspaceOpened())) { $("files-tree").replaceChildren(); return; }
  try {
    const entries = await invoke<Entry[]>("workspace_list_tree", { respectGitignore: true });
    $("files-tree").replaceChildren(...entries.map((e) => {
      const item = el("li", { text: e.isDir ? `${e.path}/` : e.path });
      item.dataset.path = e.path;
      item.style.paddingLeft = `${e.depth}em`;
      if (!e.isDir) item.addEventListener("click", () => void open(e.path));
      return item;
    }));
  } catch (e) { status(errorText(e)); }
}

async function open(path: string): Promise<void> {
  box("files-path").value = path;
  const preview = $("files-preview");
  preview.replaceChildren();
  try {
    if (IMAGE.test(path)) {
      const image = await invoke<{ mime: string; base64Data: string }>("workspace_read_image", { path });
      const img = el("img");
      img.src = `data:${image.mime};base64,${image.base64Data}`;
      preview.append(img);
    } else if (MEDIA.test(path)) {
      const file = await invoke<string>("workspace_media_path", { path });
      const player = el(VIDEO.test(path) ? "video" : "audio");
      player.controls = true;
      player.id = "files-player";
      player.src = mediaUrl(file);
      preview.append(player);
    } else {
      const file = await invoke<{ content: string; truncated: boolean }>("workspace_read_file", { path });
      $<HTMLTextAreaElement>("files-text").value = file.content;
      if (file.truncated) status(`Only the start of ${path} is shown.`);
    }
  } catch (e) { status(errorText(e)); }
}

async function act(what: () => Promise<unknown>, done: string): Promise<void> {
  try {
    await what();
    status(done);
    await refresh();
  } catch (e) { status(errorText(e)); }
}

export const view: View = {
  id: "files",
  title: "Files",
  order: 35,
  mount(root) {
    root.innerHTML = `
      <div class="row"><button id="files-refresh" type="button">Refresh</button></div>
      <ul id="files-tree" class="plain"></ul>
      <div class="row"><input id="files-path" placeholder="path/in/project" spellcheck="false">
        <button id="files-save" type="button" class="primary">Save</button>
        <input id="files-to" placeholder="new path" spellcheck="false">
        <button id="files-copy" type="button">Copy</button>
        <button id="files-rename" type="button">Rename</button>
        <button id="files-delete" type="button">Delete</button></div>
      <textarea id="files-text" rows="14" spellcheck="false"></textarea>
      <div id="files-preview"></div>
      <div class="row"><button id="files-download" type="button">Save a copy elsewhere…</button>
        <button id="files-attach" type="button">Pick attachments…</button>
        <input id="files-plan-title" placeholder="Plan title">
        <button id="files-plan" type="button">Save as plan</button></div>
      <ul id="files-attached" class="plain"></ul>`;
    const text = () => $<HTMLTextAreaElement>("files-text").value;
    const path = () => box("files-path").value;
    $("files-refresh").addEventListener("click", () => void refresh());
    $("files-save").addEventListener("click", () =>
      void act(() => invoke("workspace_write_file", { path: path(), content: text() }), `Saved ${path()}.`));
    $("files-copy").addEventListener("click", () =>
      void act(() => invoke("workspace_copy", { from: path(), to: box("files-to").value }), `Copied ${path()}.`));
    $("files-rename").addEventListener("click", () =>
      void act(() => invoke("workspace_rename", { from: path(), to: box("files-to").value }), `Renamed ${path()}.`));
    $("files-delete").addEventListener("click", () =>
      void act(() => invoke("workspace_delete", { path: path() }), `Deleted ${path()}.`));
    $("files-download").addEventListener("click", async () => {
      const bytes = new TextEncoder().encode(text());
      const base64Data = btoa(Array.from(bytes, (b) => String.fromCharCode(b)).join(""));
      try {
        const saved = await invoke<string | null>("document_save", { fileName: path().split("/").pop() ?? "", base64Data });
        if (saved) status(`Saved to ${saved}.`);
      } catch (e) { status(errorText(e)); }
    });
    $("files-attach").addEventListener("click", async () => {
      try {
        const picked = await invoke<Picked[]>("attachment_pick", { extensions: [] });
        $("files-attached").replaceChildren(...picked.map((p) =>
          el("li", { text: p.dataBase64 === null ? `${p.name} (too large to send)` : p.name })));
      } catch (e) { status(errorText(e)); }
    });
    // The plan of the conversation on the chat view.
    $("files-plan").addEventListener("click", async () => {
      try {
        const saved = await invoke<string>("plan_save",
          { conversationId: active()?.id ?? "", title: box("files-plan-title").value, markdown: text() });
        status(`Plan saved to ${saved}.`);
      } catch (e) { status(errorText(e)); }
    });
    store.on("folder", () => void refresh());
    return { refresh, open };
  },
  shown() { void refresh(); },
};
