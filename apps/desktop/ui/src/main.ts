// The page's start: saved settings first (so the first frame shows them), then the side
// panel, the navigation and every view of views/, then what needs the program.
import "./style.css";
import { views } from "mivo:views";
import { errorText, invoke } from "./bridge";
import { mountDeepLinks } from "./deep_link";
import { keepFullTextOnHover } from "./full_text";
import { mountHints } from "./hints";
import { $, el } from "./dom";
import { mountProject } from "./project";
import { save, status, store } from "./store";
import { reloadAsked } from "./unsaved";
import { mountWindowControls } from "./window_controls";
import type { View } from "./view";

const ordered: View[] = [...views].sort((a, b) => a.order - b.order || a.id.localeCompare(b.id));
const mounted: Record<string, unknown> = {};

// The window's own parts (a select's open list, the menus) follow the page's theme.
function applyTheme(theme: string): void {
  if (theme) document.documentElement.dataset.theme = theme;
  else delete document.documentElement.dataset.theme;
  void invoke("window_set_theme", { dark: theme === "dark" }).catch(() => { /* a program without it: the toolkit's own */ });
}

function show(id: string): void {
  const target = ordered.find((v) => v.id === id) ?? ordered[0];
  if (!target) return;
  for (const v of ordered) {
    $(`view-${v.id}`).hidden = v !== target;
    $(`nav-${v.id}`).classList.toggle("active", v === target);
  }
  save({ view: target.id });
  // The header's line is the news of the view it was said in: another view starts without it.
  if (store.state.view !== target.id) status("");
  store.set({ view: target.id });
  target.shown?.();
  store.emit("view:shown", target.id);
}

function mountAll(): void {
  mountProject($("project"));
  const nav = $("nav"), host = $("views");
  for (const v of ordered) {
    const item = el("button", { text: v.title });
    item.type = "button";
    item.id = `nav-${v.id}`;
    item.addEventListener("click", () => show(v.id));
    nav.appendChild(item);
    const section = el("section", { className: "view" });
    section.id = `view-${v.id}`;
    section.hidden = true;
    host.appendChild(section);
    try {
      mounted[v.id] = v.mount(section);
    } catch (e) {
      section.textContent = `This view failed to start: ${errorText(e)}`;
    }
  }
  store.on("status", (text) => { $("status").textContent = text; });
  show(store.state.view);
}

// The window reloads the page by itself once when its web process ends, with
// "?recovered=crashed" (or "memory") in the address: say so, and take it out of the address so
// that a reload by hand says nothing.
function showRecovery(): void {
  const why = new URLSearchParams(location.search).get("recovered");
  if (!why) return;
  history.replaceState(null, "", location.pathname);
  $("notice-text").textContent = why === "memory"
    ? "The page ran out of memory and was reloaded by itself. Conversations and runs are kept."
    : "The page stopped unexpectedly and was reloaded by itself. Conversations and runs are kept.";
  $("notice").hidden = false;
}

function setMenu(): void {
  invoke("shell:menu_set", {
    items: [
      { label: "File", items: [{ id: "file-close-tab", label: "Close Tab", accelerator: "<Primary>w" },
                               { id: "file-close-window", label: "Close Window", accelerator: "<Primary><Shift>w" }] },
      { label: "Edit", items: [{ id: "edit-undo", label: "Undo", accelerator: "<Primary>z" },
                               { id: "edit-redo", label: "Redo", accelerator: "<Primary><Shift>z" }] },
      { label: "View", items: [{ id: "view-reload", label: "Reload", accelerator: "<Primary>r" }] },
    ],
  }).catch(() => {});
}

try {
  // The program's theme arrives with the rest of its settings (Settings, Appearance).
  applyTheme(store.state.theme);
  store.on("theme", applyTheme);
  mountAll();
  mountWindowControls($("window-controls"));
  mountDeepLinks((id) => {
    if (!ordered.some((v) => v.id === id)) return false;
    show(id);
    return true;
  });
  keepFullTextOnHover(...["status", "notice-text", "unsaved-notice-text", "trust-state", "folder-info", "chat-choices-note", "run-state"]
    .flatMap((id) => document.getElementById(id) ?? []));
  mountHints();
  showRecovery();
  $("notice-close").addEventListener("click", () => { $("notice").hidden = true; });
  // F5 reloads, as Ctrl+R does through the View menu: after the question about unsaved edits.
  // Taken before an editor sees the key.
  addEventListener("keydown", (ev) => {
    if (ev.key === "F5" && !ev.ctrlKey && !ev.altKey && !ev.metaKey) { ev.preventDefault(); reloadAsked(); }
  }, true);
} finally {
  // Whatever failed, the page is shown: a hidden page would look like a frozen window.
  document.documentElement.classList.remove("booting");
}
setMenu();

declare global {
  interface Window {
    __mivoPage: { store: typeof store; show: (id: string) => void; views: Record<string, unknown> };
  }
}
window.__mivoPage = { store, show, views: mounted };
