// The side panel's project folder: choose it, trust or untrust it, and see whether it is
// trusted. The chosen folder is the store's `folder` and `trusted`, which every view that
// works on the project reads; choosing it opens it as the program's workspace. Below it
// (folders.ts): recent folders, a new project, Close.
import { errorText, invoke } from "./bridge";
import { confirmAction } from "./dialog";
import { $ } from "./dom";
import { endedNews, type Going, goingIn, goingOf, goingWords } from "./folder_work";
import { mountFolders } from "./folders";
import { save, saved, status, store } from "./store";

interface WorkspaceInfo {
  path: string;
  name: string;
  is_trusted: boolean;
}

// The trust this page last set for each folder: what it shows when the program cannot say.
function rememberedTrust(path: string): boolean | null {
  const known = saved().trust as Record<string, boolean> | undefined;
  return known && typeof known[path] === "boolean" ? known[path] : null;
}

function rememberTrust(path: string, trusted: boolean): void {
  save({ trust: { ...((saved().trust as Record<string, boolean> | undefined) ?? {}), [path]: trusted } });
}

// The last opening of a folder as the program's workspace: whether it is open.
let opening: Promise<boolean> = Promise.resolve(false);

// Settles once the program has the chosen folder open as its workspace (true), or could not
// open it (false). Views that ask the program about "the open workspace" wait for it: asked
// sooner, the program still has the previous folder open, or none.
export function workspaceOpened(): Promise<boolean> {
  return opening;
}

// Asked before another folder is chosen or the folder is closed, with the words for it ("opening
// another folder"); any that answers false keeps the current folder (a view with unsaved edits
// asks its own question first).
const keepers: ((doing: string) => Promise<boolean>)[] = [];

export function beforeFolderChange(mayChange: (doing: string) => Promise<boolean>): void {
  keepers.push(mayChange);
}

// Opens the folder as the workspace and learns its trust from the program; a program without
// the workspace commands leaves the trust this page last set.
function open(path: string): Promise<boolean> {
  opening = (async () => {
    if (!path) { store.set({ trusted: null }); return false; }
    try {
      const info = await invoke<WorkspaceInfo>("workspace_open", { path });
      if (store.state.folder === path) store.set({ trusted: info.is_trusted });
      return true;
    } catch (e) {
      const message = errorText(e);
      if (message.startsWith("Command workspace_open not found")) {
        if (store.state.folder === path) store.set({ trusted: rememberedTrust(path) });
        return true;
      }
      status(message);
      return false;
    }
  })();
  return opening;
}

function showTrust(): void {
  const line = $("trust-state");
  const { folder, trusted } = store.state;
  line.className = trusted === false ? "warn" : "muted";
  line.textContent = !folder || trusted === null ? ""
                   : trusted ? "Trusted: the agent may change files and run commands here."
                   : "Not trusted: runs here are read-only.";
}

// Untrusting ends what runs in the folder (as a new one is refused there): asked first, with how
// much, when anything runs.
async function mayEnd(path: string, going: Going): Promise<boolean> {
  const words = goingWords(going);
  if (!words) return true;
  return confirmAction(`Untrust ${path}?`,
    `Untrusting ends what runs here: ${words}. Runs here become read-only.`,
    "Untrust");
}

export function mountProject(root: HTMLElement): void {
  root.innerHTML = `
    <h2>Project</h2>
    <div class="row"><input id="folder" placeholder="/path/to/project" spellcheck="false"></div>
    <div class="row">
      <button id="pick" type="button">Choose…</button>
      <button id="trust" type="button">Trust</button>
      <button id="untrust" type="button">Untrust</button>
    </div>
    <div id="trust-state" class="muted"></div>
    <div id="folders"></div>`;
  const folder = $<HTMLInputElement>("folder");
  folder.value = store.state.folder;
  // A folder asked for again while it is being chosen (typed, then Trust at once) is the same
  // choice: opened once, its news said before what follows it.
  let choosing: { path: string; done: Promise<boolean> } | null = null;
  const choose = (path: string, asked = false): Promise<boolean> => {
    if (choosing?.path === path) return choosing.done;
    const done = chooseNow(path, asked);
    choosing = { path, done };
    void done.finally(() => { if (choosing?.done === done) choosing = null; });
    return done;
  };
  const mayChange = async (doing: string): Promise<boolean> => {
    for (const keeper of keepers) if (!(await keeper(doing))) return false;
    return true;
  };
  const chooseNow = async (path: string, asked: boolean): Promise<boolean> => {
    if (path === store.state.folder) return true;
    const doing = path ? "opening another folder" : "closing the project folder";
    if (!asked && !(await mayChange(doing))) { folder.value = store.state.folder; return false; }
    save({ folder: path });
    // The opening starts before the views hear of the folder, so they can wait for it.
    const opened = open(path);
    store.set({ folder: path, trusted: null });
    if (await opened && path && store.state.folder === path) status(`Opened ${path}.`);
    return true;
  };
  folder.addEventListener("change", () => void choose(folder.value.trim()));
  store.on("folder", (path) => { if (folder.value.trim() !== path) folder.value = path; });
  store.on("folder", showTrust);
  store.on("trusted", showTrust);

  $("pick").addEventListener("click", async () => {
    try {
      const picked = await invoke<string | null>("workspace_pick_folder");
      if (picked) await choose(picked);
    } catch (e) { status(errorText(e)); }
  });
  const trust = (on: boolean) => async () => {
    const path = folder.value.trim();
    if (!path) { status("Choose a project folder first."); return; }
    if (!(await choose(path))) return;  // its trust is read before it is set, not after
    try {
      const going = on ? null : await goingIn(path);
      if (going && !(await mayEnd(path, going))) { status("Still trusted: nothing was ended."); return; }
      const ended = await invoke<unknown>("workspace_trust_set", { path, trust: on });
      rememberTrust(path, on);
      store.set({ trusted: on });
      status(on ? "Folder trusted." : `Folder untrusted.${endedNews(goingOf(ended))}`);
    } catch (e) { status(errorText(e)); }
  };
  $("trust").addEventListener("click", trust(true));
  $("untrust").addEventListener("click", trust(false));
  // The folder kept from the last session opens again (before the folder actions ask whether
  // it is open), and the header says so as it does for a folder chosen now (unless something
  // else was said meanwhile).
  const kept = store.state.folder;
  const reopened = open(kept);
  mountFolders($("folders"), { choose, mayOpenAnother: () => mayChange("opening another folder"), opened: workspaceOpened });
  void reopened.then((opened) => {
    if (opened && kept && store.state.folder === kept && !store.state.status) status(`Opened ${kept}.`);
  });
}
