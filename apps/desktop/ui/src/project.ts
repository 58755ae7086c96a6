// The side panel's project folder: choose it, trust or untrust it. The chosen folder is the
// store's `folder`, which every view that works on the project reads.
import { errorText, invoke } from "./bridge";
import { $ } from "./dom";
import { save, status, store } from "./store";

export function mountProject(root: HTMLElement): void {
  root.innerHTML = `
    <h2>Project</h2>
    <div class="row"><input id="folder" placeholder="/path/to/project" spellcheck="false"></div>
    <div class="row">
      <button id="pick" type="button">Choose…</button>
      <button id="trust" type="button">Trust</button>
      <button id="untrust" type="button">Untrust</button>
    </div>`;
  const folder = $<HTMLInputElement>("folder");
  folder.value = store.state.folder;
  const choose = (path: string) => {
    save({ folder: path });
    store.set({ folder: path, trusted: null });
  };
  folder.addEventListener("change", () => choose(folder.value.trim()));
  store.on("folder", (path) => { if (folder.value.trim() !== path) folder.value = path; });

  $("pick").addEventListener("click", async () => {
    try {
      const picked = await invoke<string | null>("workspace_pick_folder");
      if (picked) choose(picked);
    } catch (e) { status(errorText(e)); }
  });
  const trust = (on: boolean) => async () => {
    const path = folder.value.trim();
    if (!path) { status("Choose a project folder first."); return; }
    choose(path);
    try {
      await invoke("workspace_trust_set", { path, trust: on });
      store.set({ trusted: on });
      status(on ? "Folder trusted." : "Folder untrusted.");
    } catch (e) { status(errorText(e)); }
  };
  $("trust").addEventListener("click", trust(true));
  $("untrust").addEventListener("click", trust(false));
}
