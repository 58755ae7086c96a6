// The in-app browser: the tabs the user and the agent share. The pages themselves are web views
// of the program laid over #browser-page, which this view keeps reported (where it lies, and
// whether it is on screen); the tab list comes from the program ("browser://tabs"). The picker
// lets the user point at an element or an area of the page and keeps its description here.
import { errorText, invoke, listen } from "../bridge";
import { $, el } from "../dom";
import { status, store } from "../store";
import type { View } from "../view";
import "./browser.css";

interface TabInfo { id: string; url: string; title: string; loading: boolean }
interface BrowserSnapshot { tabs: TabInfo[]; active: string | null }
interface OpenResult { tab: TabInfo | null; error: string | null }
interface Picked {
  cancelled?: boolean;
  mode?: string;
  url?: string;
  elements?: { selector: string; tag: string; text: string }[];
}

interface LoadFailed { id: string; url: string; reason: string }

let snapshot: BrowserSnapshot = { tabs: [], active: null };
// The last load of each tab that failed, until the tab goes elsewhere or is loaded again.
const failures = new Map<string, LoadFailed>();
let picking: number | null = null;
let picked: Picked | null = null;

function say(text: string): void { $("browser-out").textContent = text; }

// What the page area cannot say itself: the active tab's page could not be loaded.
function showFailure(): void {
  const failed = snapshot.active ? failures.get(snapshot.active) : undefined;
  $("browser-failed").textContent = failed
    ? `${failed.url} could not be opened: ${failed.reason.replace(/\.$/, "")}. Check the address, or whether that server is running.`
    : "";
}

function render(next: BrowserSnapshot): void {
  snapshot = next;
  // Closed, or gone elsewhere (a failed first load leaves the tab without an address a moment).
  for (const [id, failed] of failures)
    if (!next.tabs.some((t) => t.id === id && (t.url === "" || t.url === failed.url))) failures.delete(id);
  showFailure();
  const strip = $("browser-tabs");
  strip.replaceChildren();
  for (const tab of next.tabs) {
    const item = el("div", { className: "browser-tab" + (tab.id === next.active ? " active" : "") + (tab.loading ? " loading" : "") });
    item.dataset.tab = tab.id;
    const name = el("button", { className: "browser-tab-title", text: tab.title || tab.url, title: tab.url });
    name.type = "button";
    name.addEventListener("click", () => { void invoke("browser_activate", { id: tab.id }); });
    const close = el("button", { text: "×", title: "Close tab" });
    close.type = "button";
    close.className = "browser-tab-close";
    close.addEventListener("click", () => { void invoke("browser_close", { id: tab.id }); });
    item.append(name, close);
    strip.appendChild(item);
  }
  const active = next.tabs.find((t) => t.id === next.active);
  const address = $<HTMLInputElement>("browser-address");
  // A new tab's empty page has no address to show: the box stays empty for the one typed.
  if (document.activeElement !== address) address.value = active && active.url !== "about:blank" ? active.url : "";
  for (const id of ["browser-back", "browser-forward", "browser-reload", "browser-pick", "browser-pick-area"])
    $<HTMLButtonElement>(id).disabled = !active;
  $("browser-page").textContent = active ? "" : "No page is open.";
}

// Where the page area lies, and whether it is on screen: the program shows the active tab's
// page there, or hides every page.
function reportBounds(): void {
  const area = $("browser-page");
  const r = area.getBoundingClientRect();
  const visible = store.state.view === "browser" && !document.hidden && r.width > 0 && r.height > 0;
  void invoke("browser_set_bounds", { bounds: { x: r.left + 1, y: r.top + 1, width: Math.max(r.width - 2, 1), height: Math.max(r.height - 2, 1) }, visible })
    .catch((e) => status(errorText(e)));
}

async function open(url: string, newTab: boolean): Promise<void> {
  const active = snapshot.active;
  if (active && !newTab) failures.delete(active);
  const result = active && !newTab
    ? await invoke<OpenResult>("browser_navigate", { id: active, url })
    : await invoke<OpenResult>("browser_open", { url: url || null, newTab });
  say(result.error ?? "");
}

async function go(step: "back" | "forward" | "reload"): Promise<void> {
  if (!snapshot.active) return;
  failures.delete(snapshot.active);
  showFailure();
  try {
    await invoke("browser_go", { id: snapshot.active, step });
    say("");
  } catch (e) { say(errorText(e)); }
}

function showPicked(result: Picked): void {
  picked = result;
  if (result.cancelled) { $("browser-picked").textContent = "Picking was cancelled."; return; }
  const lines = (result.elements ?? []).map((e) => `${e.selector}${e.text ? ` — ${e.text.slice(0, 120)}` : ""}`);
  $("browser-picked").textContent = `Picked ${lines.length} element${lines.length === 1 ? "" : "s"} on ${result.url ?? ""}:\n${lines.join("\n")}`;
}

function stopPolling(): void {
  if (picking !== null) clearInterval(picking);
  picking = null;
  $<HTMLButtonElement>("browser-pick-off").disabled = true;
}

// Switches the picker on in the active tab and asks for its result until there is one.
async function pick(mode: "element" | "area"): Promise<void> {
  const id = snapshot.active;
  if (!id) return;
  stopPolling();
  try {
    await invoke("browser_select", { id, mode });
  } catch (e) { say(errorText(e)); return; }
  say(mode === "element" ? "Click an element of the page (Escape cancels)." : "Drag over an area of the page (Escape cancels).");
  $<HTMLButtonElement>("browser-pick-off").disabled = false;
  picking = window.setInterval(async () => {
    try {
      const result = await invoke<Picked | null>("browser_select", { id, mode: "poll" });
      if (result === null) return;
      stopPolling();
      say("");
      showPicked(result);
    } catch (e) { stopPolling(); say(errorText(e)); }
  }, 400);
}

async function pickOff(): Promise<void> {
  const id = snapshot.active;
  stopPolling();
  say("");
  if (id) await invoke("browser_select", { id, mode: "off" }).catch((e) => say(errorText(e)));
}

export const view: View = {
  id: "browser",
  title: "Browser",
  order: 45,
  mount(root) {
    root.innerHTML = `
      <div id="browser-tabs" class="browser-tabs"></div>
      <form id="browser-bar" class="row browser-nav">
        <button id="browser-back" type="button" title="Back">←</button>
        <button id="browser-forward" type="button" title="Forward">→</button>
        <button id="browser-reload" type="button" title="Reload">⟳</button>
        <input id="browser-address" type="text" placeholder="Address or search" autocomplete="off" spellcheck="false">
        <button id="browser-go" type="submit">Go</button>
        <button id="browser-new" type="button" title="New tab">+</button>
      </form>
      <div class="row">
        <button id="browser-pick" type="button">Pick element</button>
        <button id="browser-pick-area" type="button">Pick area</button>
        <button id="browser-pick-off" type="button" disabled>Stop picking</button>
        <span id="browser-out" class="muted"></span>
      </div>
      <pre id="browser-picked"></pre>
      <div id="browser-failed" class="warn"></div>
      <div id="browser-page" class="muted"></div>`;
    $("browser-bar").addEventListener("submit", (ev) => {
      ev.preventDefault();
      void open($<HTMLInputElement>("browser-address").value.trim(), false).catch((e) => say(errorText(e)));
    });
    $("browser-new").addEventListener("click", () => {
      const address = $<HTMLInputElement>("browser-address");
      address.value = "";
      address.focus();
      void open("", true).catch((e) => say(errorText(e)));
    });
    $("browser-back").addEventListener("click", () => void go("back"));
    $("browser-forward").addEventListener("click", () => void go("forward"));
    $("browser-reload").addEventListener("click", () => void go("reload"));
    $("browser-pick").addEventListener("click", () => void pick("element"));
    $("browser-pick-area").addEventListener("click", () => void pick("area"));
    $("browser-pick-off").addEventListener("click", () => void pickOff());

    render(snapshot);
    listen<BrowserSnapshot>("browser://tabs", render);
    listen<LoadFailed>("browser://load-failed", (p) => {
      failures.set(p.id, p);
      showFailure();
    });
    // An agent opened a page: bring the panel forward.
    listen<null>("browser://show", () => { if (store.state.view !== "browser") $("nav-browser").click(); });
    new ResizeObserver(reportBounds).observe($("browser-page"));
    addEventListener("resize", reportBounds);
    document.addEventListener("visibilitychange", reportBounds);
    store.listen("view:shown", reportBounds);
    invoke<BrowserSnapshot>("browser_state").then(render).catch(() => {});
    return { snapshot: () => snapshot, picked: () => picked };
  },
};
