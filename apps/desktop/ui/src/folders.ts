// The side panel's other folder actions: reopen a recent folder, make a new empty project
// (in Documents/Mivo), close the project, and what the program has open. The side panel's
// chooser hands in how to choose a folder and learn that it is open (FolderChooser).
import { errorText, invoke } from "./bridge";
import { confirmAction } from "./dialog";
import { $ } from "./dom";
import { endedNews, goingIn, goingOf, goingWords } from "./folder_work";
import { save, savedStrings, status, store } from "./store";

export interface FolderChooser {
  // Chooses `path` (empty: none) as the side panel's Choose does; false when a view kept the folder.
  // `asked`: the views were asked already (mayOpenAnother), so they are not asked again.
  choose(path: string, asked?: boolean): Promise<boolean>;
  // Asks the views whether another folder may be opened; false when one keeps the folder.
  mayOpenAnother(): Promise<boolean>;
  // Settles once the program has the chosen folder open (true) or could not open it (false).
  opened(): Promise<boolean>;
}

interface WorkspaceInfo { path: string; name: string; is_trusted: boolean }

const KEEP = 8;

export const recentFolders = () => savedStrings("recentFolders");

function remember(path: string): void {
  if (!path) return;
  save({ recentFolders: [path, ...recentFolders().filter((p) => p !== path)].slice(0, KEEP) });
}

// The recent folders, newest first: the one the program has open, then those this page opened.
async function showRecent(): Promise<void> {
  let open: WorkspaceInfo[] = [];
  try { open = await invoke<WorkspaceInfo[]>("workspace_recent"); } catch { /* the page's own list */ }
  const paths = [...open.map((w) => w.path), ...recentFolders()].filter((p, i, all) => all.indexOf(p) === i);
  const select = $<HTMLSelectElement>("recent-folders");
  select.replaceChildren(new Option(paths.length ? "Recent folders…" : "No recent folders", ""),
    ...paths.map((p) => new Option(p, p)));
  select.disabled = paths.length === 0;
}

// What the program has open: its name, and its trust as the program holds it.
async function showInfo(chooser: FolderChooser): Promise<void> {
  const line = $("folder-info");
  if (!store.state.folder || !(await chooser.opened())) { line.textContent = ""; return; }
  try {
    const info = await invoke<WorkspaceInfo>("workspace_info");
    if (info.path !== store.state.folder) { line.textContent = ""; return; }
    line.textContent = `Open: ${info.name}`;
    if (store.state.trusted !== info.is_trusted) store.set({ trusted: info.is_trusted });
  } catch (e) { line.textContent = errorText(e); }
}

// The views are asked before the folder is made: kept, nothing is made and the name stays.
async function create(chooser: FolderChooser): Promise<void> {
  const field = $<HTMLInputElement>("new-folder-name");
  const name = field.value.trim();
  if (!(await chooser.mayOpenAnother())) return;
  try {
    const path = await invoke<string>("workspace_create_default_folder", { name });
    field.value = "";
    if (await chooser.choose(path, true)) status(`Made ${path}. Trust it to let agents change files there.`);
  } catch (e) { status(errorText(e)); }
}

// Closing ends the runs, background agents, shells and agents' processes at work in the
// folder: asked first, with how many, when any are going; the header says what was ended.
async function close(chooser: FolderChooser): Promise<void> {
  if (!store.state.folder) return;
  const was = store.state.folder;
  const words = goingWords(await goingIn(was));
  if (words && !(await confirmAction(`Close ${was}?`, `Closing the project ends what runs here: ${words}.`, "Close"))) {
    status("Still open: nothing was ended.");
    return;
  }
  if (!(await chooser.choose(""))) return;
  let ended: unknown;
  try { ended = await invoke<unknown>("workspace_close"); } catch (e) { status(errorText(e)); return; }
  status(`Closed ${was}.${endedNews(goingOf(ended))}`);
}

export function mountFolders(root: HTMLElement, chooser: FolderChooser): void {
  root.innerHTML = `
    <div class="row"><select id="recent-folders"></select>
      <button id="close-folder" type="button">Close</button></div>
    <div class="row"><input id="new-folder-name" placeholder="New project's name" spellcheck="false">
      <button id="new-folder" type="button">New project</button></div>
    <div id="folder-info" class="muted"></div>`;
  const recent = $<HTMLSelectElement>("recent-folders");
  recent.addEventListener("change", () => {
    const path = recent.value;
    recent.value = "";
    if (path && path !== store.state.folder) void chooser.choose(path);
  });
  $("close-folder").addEventListener("click", () => void close(chooser));
  $("new-folder").addEventListener("click", () => void create(chooser));
  const folderChanged = () => {
    remember(store.state.folder);
    $<HTMLButtonElement>("close-folder").disabled = !store.state.folder;
    void showRecent();
    void showInfo(chooser);
  };
  store.on("folder", folderChanged);
  folderChanged();
  // Back to the window: the program may have changed the folder's trust meanwhile.
  document.addEventListener("visibilitychange", () => { if (!document.hidden) void showInfo(chooser); });
}
