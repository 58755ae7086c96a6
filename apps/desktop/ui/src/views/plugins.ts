// Plugins: the marketplaces the user added (a folder, a GitHub repository, or one made here),
// their plugins with what each brings, install (code-bearing plugins only after the user ticks
// that they reviewed the hooks and MCP servers), the installed plugins with uninstall, the
// hooks files in effect with their approval (and the user's and the project's file edited), the
// MCP servers with their trust and secrets (added, edited and tested), and the organisation's
// plugins (its list applied).
import { errorText, invoke, listen } from "../bridge";
import { confirmAction } from "../dialog";
import { $, button, counted, el } from "../dom";
import { mountOrgPluginsSync } from "../org_bundles";
import { editHooks, mountHooksEdit } from "../plugins/hooks_edit";
import { mountMcpEdit, type McpServerView, serverButtons, statusLine } from "../plugins/mcp_edit";
import { status, store } from "../store";
import type { View } from "../view";

interface Source { id: string; kind: string; name: string; location: string; reference: string | null;
  pluginCount: number; error: string | null }
interface Item { name: string; description: string }
interface Summary { slug: string; name: string; description: string; version: string; skills: Item[]; rules: Item[];
  extras: { mcps: Item[]; subagents: Item[]; commands: Item[]; hooks: Item[] } }
interface Installed { marketplace: string; slug: string; name: string; version: string; scope: string;
  projectRoot: string | null }

// Runs an action of the view: its news in the header; a failure also below the marketplaces,
// where it stays until the next action goes well.
async function run<T>(work: () => Promise<T>, done?: string): Promise<T | undefined> {
  try {
    const value = await work();
    if (done) status(done);
    $("plugins-error").textContent = "";
    return value;
  } catch (e) {
    status(errorText(e));
    $("plugins-error").textContent = errorText(e);
    return undefined;
  }
}

function brings(s: Summary): string {
  const parts: string[] = [];
  const count = (n: number, one: string, many: string) => { if (n > 0) parts.push(counted(n, one, many)); };
  count(s.skills.length, "skill", "skills");
  count(s.rules.length, "rule", "rules");
  count(s.extras.commands.length, "command", "commands");
  count(s.extras.mcps.length, "MCP server", "MCP servers");
  count(s.extras.hooks.length, "hook", "hooks");
  return parts.join(", ") || "nothing installable";
}

let current = "";

// No marketplace's plugins are shown.
function closeListing(): void {
  current = "";
  $("plugins-listing-name").textContent = "Plugins";
  $("plugins-listing").replaceChildren();
  $("plugins-report").textContent = "";
}

async function showSources(): Promise<void> {
  const list = await run(() => invoke<Source[]>("marketplace_sources"));
  if (!list) return;
  // The plugins shown were a marketplace's that is no longer there: they go with it.
  if (current && !list.some((s) => s.id === current)) closeListing();
  const box = $("plugins-sources");
  box.replaceChildren();
  for (const s of list) {
    const label = `${s.name} (${s.kind}${s.reference ? " " + s.reference : ""}) — ${s.error ?? counted(s.pluginCount, "plugin", "plugins")}`;
    const row = el("div", { className: "row" }, el("span", { text: label }));
    row.dataset.source = s.id;
    row.append(button("Browse", () => void browse(s.id)));
    if (s.kind === "github") row.append(button("Refresh", () => void refresh(s.id)));
    row.append(button("Remove", () => void remove(s)));
    box.append(row);
  }
}

async function browse(id: string): Promise<void> {
  const listing = await run(() => invoke<{ name: string; plugins: Summary[]; unavailable: string[] }>(
    "marketplace_source_plugins", { sourceId: id }));
  if (!listing) return;
  const installed = (await run(() => invoke<Installed[]>("marketplace_installed"))) ?? [];
  // What was said of another marketplace's install is not this one's.
  if (current !== id) $("plugins-report").textContent = "";
  current = id;
  $("plugins-listing-name").textContent = listing.name;
  const box = $("plugins-listing");
  box.replaceChildren();
  for (const p of listing.plugins) {
    const row = el("div", { className: "row" },
      el("strong", { text: p.name }), el("span", { text: ` ${p.version} — ${brings(p)}`, className: "muted" }));
    row.dataset.slug = p.slug;
    const scopes = installed.filter((i) => i.marketplace === id && i.slug === p.slug)
      .map((i) => i.scope === "user" ? "for you" : "for a project");
    if (scopes.length) row.append(el("span", { className: "muted", text: ` Installed ${scopes.join(" and ")}; uninstall it under Installed.` }));
    else row.append(button("Install", () => void install(p.slug)));
    box.append(row);
  }
  for (const name of listing.unavailable) box.append(el("div", { text: `${name}: could not be read`, className: "muted" }));
}

async function install(slug: string): Promise<void> {
  const plugin = await run(() => invoke<unknown>("marketplace_plugin_detail", { sourceId: current, slug }));
  if (!plugin) return;
  const scope = $<HTMLSelectElement>("plugins-scope").value;
  const report = await run(() => invoke<{ installedSkills: string[]; installedRules: string[]; skipped: string[] }>(
    "marketplace_install", {
      marketplace: current, plugin, scope,
      workspaceRoot: store.state.folder || null,
      trustConfirmed: $<HTMLInputElement>("plugins-confirm").checked,
    }), "Installed.");
  if (report) {
    $("plugins-report").textContent =
      `Added ${counted(report.installedSkills.length, "skill", "skills")}, ${counted(report.installedRules.length, "rule", "rules")}` +
      (report.skipped.length ? `; skipped: ${report.skipped.join("; ")}` : "");
    await showInstalled();
    await browse(current);
  }
}

async function showInstalled(): Promise<void> {
  const list = await run(() => invoke<Installed[]>("marketplace_installed"));
  if (!list) return;
  const box = $("plugins-installed");
  box.replaceChildren();
  for (const p of list) {
    const row = el("div", { className: "row" }, el("span", { text: `${p.name} ${p.version} (${p.marketplace}, ${p.scope})` }));
    row.dataset.slug = p.slug;
    row.append(button("Uninstall", () => void run(async () => {
      await invoke("marketplace_uninstall", { marketplace: p.marketplace, slug: p.slug, scope: p.scope,
        projectRoot: p.projectRoot, workspaceRoot: store.state.folder || null });
      await showInstalled();
    }, "Uninstalled.")));
    box.append(row);
  }
}

interface OrgView { id: string; required: boolean; summary: Summary; installed: boolean; installedVersion: string | null;
  updateAvailable: boolean; reviewHooks: number; reviewMcp: number }

// The organisation's plugins: what its list holds, what is installed, and what still waits for
// the user's approval (hooks) or trust (MCP servers) before it runs.
async function showOrg(): Promise<void> {
  const list = await run(() => invoke<{ etag: string | null; plugins: OrgView[] }>("org_plugins_list"));
  if (!list) return;
  const box = $("plugins-org");
  box.replaceChildren();
  if (list.plugins.length === 0) box.append(el("div", { text: "No organisation plugins.", className: "muted" }));
  for (const p of list.plugins) {
    const state = p.installed ? `installed ${p.installedVersion ?? ""}${p.updateAvailable ? ", update available" : ""}`
                              : p.required ? "required, not installed" : "optional";
    const waits = p.reviewHooks + p.reviewMcp > 0
      ? ` — waiting for you: ${p.reviewHooks} hooks to approve, ${p.reviewMcp} MCP servers to trust` : "";
    const row = el("div", { className: "row", text: `${p.summary.name} (${state})${waits}` });
    row.dataset.org = p.id;
    box.append(row);
  }
}

interface HookItem { id: string; source: string; file: string; event: string; matcher: string; command: string;
  status: string; fingerprint: string; error?: string }

// The hooks in effect for the project. A project's or plugin's file runs only once approved at
// the content shown here: the approval carries the fingerprint the page showed.
async function showHooks(): Promise<void> {
  const items = await run(() => invoke<HookItem[]>("hooks_list", { projectRoot: store.state.folder || null }));
  if (!items) return;
  const box = $("plugins-hooks");
  box.replaceChildren();
  if (items.length === 0) box.append(el("div", { text: "No hooks.", className: "muted" }));
  const files = new Map<string, HookItem[]>();
  for (const item of items) files.set(item.file, [...(files.get(item.file) ?? []), item]);
  for (const [file, list] of files) {
    const first = list[0];
    const row = el("div", { className: "row" }, el("strong", { text: `${file} (${first.source}): ${first.status}` }));
    row.dataset.hooksFile = file;
    if (first.source !== "user") {
      const set = (approve: boolean) => () => void run(async () => {
        await invoke("hooks_set_trust", { file, projectRoot: store.state.folder || "", approve,
          fingerprint: approve ? first.fingerprint : null });
        await showHooks();
      }, approve ? "Hooks approved." : "Approval withdrawn.");
      row.append(button(first.status === "active" ? "Withdraw" : "Approve", set(first.status !== "active")));
    }
    if (first.source === "user" || first.source === "project")
      row.append(button("Edit", () => void editHooks(first.source as "user" | "project")));
    box.append(row);
    for (const item of list)
      box.append(el("div", { className: "muted",
        text: `  ${item.event} ${item.matcher || "*"}: ${item.command}${item.error ? " — " + item.error : ""}` }));
  }
}

type McpView = McpServerView;

// The MCP servers the program knows, with the trust decision that lets them run. A decision
// that lets a server run carries the fingerprint of the configuration shown here.
async function showMcp(): Promise<void> {
  const list = await run(() => invoke<McpView[]>("mcp_servers_list", { projectRoot: store.state.folder || null }));
  if (!list) return;
  const box = $("plugins-mcp");
  box.replaceChildren(...list.map(serverBlock));
  if (list.length === 0) box.append(el("div", { text: "No MCP servers.", className: "muted" }));
}

// One server: its line with the trust buttons, and a field for each secret it needs.
function serverBlock(server: McpView): HTMLElement {
  const block = el("div", { className: "plugins-mcp-server" });
  block.dataset.mcp = server.id;
  const trust = server.trust.changed ? "changed since you decided" : server.trust.decision;
  const row = el("div", { className: "row" },
    el("span", { text: `${server.name} (${server.scope}) ${server.command ?? server.url ?? ""} — ${trust}` }));
  const decide = (decision: string) => () => void run(async () => {
    await invoke("mcp_server_set_trust", { id: server.id, decision, projectRoot: store.state.folder || null,
      fingerprint: server.trust.fingerprint });
    await showMcp();
  }, "Saved.");
  row.append(button("Allow", decide("allow_tools")), button("Ask each time", decide("ask_each")),
    button("Deny", decide("deny")), button("Forget decision", decide("untrusted")), ...serverButtons(server));
  if (server.scope !== "plugin")
    row.append(button("Remove", async () => {
      if (!(await confirmAction(`Remove the MCP server ${server.name}?`,
        `${server.name} is taken out of ${server.id.startsWith("project:") ? "the project's MCP configuration file" : "your MCP servers"}` +
        ", and your trust decision for it is forgotten. Runs no longer get its tools.", "Remove"))) return;
      await run(async () => {
        await invoke("mcp_server_remove", { id: server.id, projectRoot: store.state.folder || null });
        await showMcp();
      }, `Removed ${server.name}.`);
    }));
  block.append(row, statusLine(server));
  for (const name of server.secretEnvNames) {
    const input = el("input");
    input.type = "password";
    input.placeholder = `${name} (kept secret)`;
    block.append(el("div", { className: "row" }, input, button("Set", () => void run(async () => {
      await invoke("mcp_server_set_secret", { id: server.id, kind: "env", name, value: input.value });
      input.value = "";
    }, `${name} saved.`))));
  }
  return block;
}

const serverShown = (id: string) =>
  [...$("plugins-mcp").querySelectorAll<HTMLElement>("[data-mcp]")].find((b) => b.dataset.mcp === id);

// A server changed elsewhere (a run, another window, the program itself): its fresh view
// replaces the shown one; a server not shown yet brings the list up to date.
function mcpChanged(server: McpView): void {
  const shown = serverShown(server.id);
  if (shown) shown.replaceWith(serverBlock(server));
  else void showMcp();
}

function mcpRemoved(id: string): void {
  serverShown(id)?.remove();
  if (!$("plugins-mcp").querySelector("[data-mcp]"))
    $("plugins-mcp").replaceChildren(el("div", { text: "No MCP servers.", className: "muted" }));
}

async function refresh(id: string): Promise<void> {
  await run(() => invoke("marketplace_refresh", { sourceId: id }), "Downloaded again.");
  await showSources();
}

// Asked first: a GitHub marketplace's downloaded copy is deleted with it; a folder stays on disk.
async function remove(s: Source): Promise<void> {
  const what = s.kind === "github"
    ? "The copy downloaded from GitHub is deleted; adding it again downloads it again."
    : `Its folder ${s.location} stays on the disk.`;
  if (!(await confirmAction(`Remove the marketplace ${s.name}?`,
    `${s.name} is taken off the list of marketplaces and its plugins are no longer offered here. ${what}`, "Remove"))) return;
  await run(() => invoke("marketplace_remove", { sourceId: s.id }), "Removed.");
  await showSources();
}

async function add(command: string, args: Record<string, unknown>): Promise<void> {
  $("plugins-error").textContent = "";
  const added = await run(() => invoke<{ id: string }>(command, args), "Added.");
  await showSources();
  if (added) await browse(added.id);
}

export const view: View = {
  id: "plugins",
  title: "Plugins",
  order: 60,
  mount(root) {
    root.innerHTML = `
      <section>
        <h2>Marketplaces</h2>
        <div class="row">
          <input id="plugins-github" placeholder="owner/repo or a GitHub link" spellcheck="false">
          <button id="plugins-add-github" type="button">Add from GitHub</button>
        </div>
        <div class="row">
          <input id="plugins-folder" placeholder="/path/to/a/marketplace" spellcheck="false">
          <button id="plugins-add-folder" type="button">Add folder</button>
        </div>
        <div class="row">
          <input id="plugins-new" placeholder="new-marketplace-name" spellcheck="false">
          <button id="plugins-create" type="button">Create</button>
        </div>
        <div id="plugins-sources"></div>
        <div id="plugins-error" class="muted"></div>
      </section>
      <section>
        <h2 id="plugins-listing-name">Plugins</h2>
        <div class="row">
          <label>Install for <select id="plugins-scope"><option value="user">me</option>
            <option value="project">this project</option></select></label>
          <label><input id="plugins-confirm" type="checkbox"> I reviewed its hooks and MCP servers</label>
        </div>
        <div id="plugins-listing"></div>
        <div id="plugins-report" class="muted"></div>
      </section>
      <section>
        <h2>Installed</h2>
        <div id="plugins-installed"></div>
      </section>
      <section>
        <h2>MCP servers</h2>
        <div id="plugins-mcp"></div>
        <div class="row"><button id="plugins-mcp-refresh" type="button">Refresh servers</button></div>
        <div id="plugins-mcp-edit" class="editor"></div>
      </section>
      <section>
        <h2>Hooks</h2>
        <div id="plugins-hooks"></div>
        <div class="row"><button id="plugins-hooks-refresh" type="button">Refresh hooks</button></div>
        <div id="plugins-hooks-edit"></div>
      </section>
      <section>
        <h2>From your organisation</h2>
        <div id="plugins-org"></div>
        <div class="row"><button id="plugins-org-clear" type="button">Remove organisation plugins</button></div>
        <div id="plugins-org-sync"></div>
      </section>`;
    const value = (id: string) => $<HTMLInputElement>(id).value.trim();
    $("plugins-add-github").addEventListener("click", () => void add("marketplace_add_github", { input: value("plugins-github") }));
    $("plugins-add-folder").addEventListener("click", () => void add("marketplace_add_disk", { path: value("plugins-folder") }));
    $("plugins-create").addEventListener("click", () => void add("marketplace_create", { name: value("plugins-new") }));
    $("plugins-org-clear").addEventListener("click", () => void run(async () => {
      await invoke("org_plugins_clear");
      await showOrg();
      await showInstalled();
    }, "Organisation plugins removed."));
    $("plugins-hooks-refresh").addEventListener("click", () => void showHooks());
    $("plugins-mcp-refresh").addEventListener("click", () => void showMcp());
    mountMcpEdit($("plugins-mcp-edit"), () => void showMcp());
    mountHooksEdit($("plugins-hooks-edit"), () => void showHooks());
    mountOrgPluginsSync($("plugins-org-sync"), () => { void showOrg(); void showInstalled(); });
    store.on("folder", () => void showHooks());
    listen<McpView>("mcp://changed", mcpChanged);
    listen<{ id: string }>("mcp://removed", (p) => mcpRemoved(p.id));
    // Hooks approved, withdrawn or edited elsewhere: the list is read again for this project.
    listen("hooks://changed", () => void showHooks());
    return { showSources, showInstalled, browse, showOrg, showHooks, showMcp };
  },
  shown() {
    void showSources();
    void showInstalled();
    void showOrg();
    void showHooks();
    void showMcp();
  },
};
