// What an organisation hands its people as JSON: its rules and skills (Instructions view) and
// its plugin list (Plugins view). The person pastes the text; the program checks and stores it.
import { errorText, invoke } from "./bridge";
import { $ } from "./dom";
import { status } from "./store";

// The pasted text as a JSON object, or the sentence that says what is wrong with it.
function bundle(text: string, what: string): Record<string, unknown> | string {
  if (!text.trim()) return `Paste the organisation's ${what} first.`;
  let value: unknown;
  try { value = JSON.parse(text); } catch (e) {
    return `The pasted text is not valid JSON: ${errorText(e)}`;
  }
  if (typeof value !== "object" || value === null || Array.isArray(value))
    return `The pasted text must be one JSON object ({ ... }), not a list or a single value.`;
  return value as Record<string, unknown>;
}

interface OrgSyncOutcome {
  installed: string[]; updated: string[]; removed: string[]; failed: { slug: string; why: string }[];
  needsReview: { slug: string; name: string; hooks: number; mcp: number }[];
}

export function outcomeText(o: OrgSyncOutcome): string {
  const parts: string[] = [];
  const list = (word: string, names: string[]) => { if (names.length) parts.push(`${word}: ${names.join(", ")}.`); };
  list("Installed", o.installed);
  list("Updated", o.updated);
  list("Removed", o.removed);
  list("Not done", o.failed.map((f) => `${f.slug} (${f.why})`));
  list("Waiting for you", o.needsReview.map((r) => `${r.name}: ${r.hooks} hooks to approve, ${r.mcp} MCP servers to trust`));
  return parts.join(" ") || "Nothing to change: the organisation's plugins are as the list says.";
}

// The organisation's plugin list: stored, then installed, updated or removed to match it.
export function mountOrgPluginsSync(root: HTMLElement, synced: () => void): void {
  root.innerHTML = `
    <label>The organisation's plugin list (JSON, as your organisation gave it)
      <textarea id="org-plugins-text" rows="4" spellcheck="false" placeholder='{"plugins": [...], "etag": "..."}'></textarea></label>
    <div class="row"><button id="org-plugins-sync" type="button">Apply the list</button></div>
    <div id="org-plugins-outcome" class="muted"></div>`;
  $("org-plugins-sync").addEventListener("click", async () => {
    const payload = bundle($<HTMLTextAreaElement>("org-plugins-text").value, "plugin list");
    const out = $("org-plugins-outcome");
    if (typeof payload === "string") { out.textContent = payload; status(payload); return; }
    out.textContent = "Applying…";
    try {
      out.textContent = outcomeText(await invoke<OrgSyncOutcome>("org_plugins_sync", { payload }));
      status("Organisation plugins applied.");
      $<HTMLTextAreaElement>("org-plugins-text").value = "";
      synced();
    } catch (e) { out.textContent = errorText(e); status(errorText(e)); }
  });
}

type Json = Record<string, unknown>;
const isObject = (v: unknown): v is Json => typeof v === "object" && v !== null && !Array.isArray(v);
const isText = (v: unknown) => typeof v === "string";
const isVersion = (v: unknown) => v === undefined || (Number.isInteger(v) && (v as number) >= 0 && (v as number) <= 4294967295);

// What is wrong with the organisation's rules and skills, in words, before they are sent; null
// when they have every field the program needs, of its kind.
export function instructionsProblem(p: Json): string | null {
  const lack = (where: string, key: string, kind: string) => `${where} needs "${key}", ${kind}.`;
  if (!isText(p.etag)) return `The organisation's instructions need "etag", a text.`;
  const o = p.organization;
  if (o !== undefined && o !== null) {
    if (!isObject(o)) return `"organization" must be an object with "id" and "name", or null.`;
    for (const key of ["id", "name"]) if (!isText(o[key])) return lack(`"organization"`, key, "a text");
  }
  const list = (key: string, what: string, check: (item: Json, where: string) => string | null): string | null => {
    const items = p[key];
    if (items === undefined) return null;
    if (!Array.isArray(items)) return `"${key}" must be a list ([ ... ]) of ${what}s.`;
    for (const [i, item] of items.entries()) {
      const where = `${what[0].toUpperCase()}${what.slice(1)} ${i + 1} of "${key}"`;
      if (!isObject(item)) return `${where} must be an object ({ ... }).`;
      const wrong = check(item, where) ?? (isVersion(item.version) ? null : `${where} has a "version" that is not a whole number from 0.`);
      if (wrong) return wrong;
    }
    return null;
  };
  return list("rules", "rule", (rule, where) => {
    for (const key of ["id", "name", "text"]) if (!isText(rule[key])) return lack(where, key, "a text");
    return null;
  }) ?? list("skills", "skill", (skill, where) => {
    if (!isText(skill.name)) return lack(where, "name", "a text");
    if (!isObject(skill.files) || !Object.values(skill.files).every(isText))
      return lack(where, "files", "an object of file paths and their texts");
    return null;
  });
}

// The organisation's rules and skills: stored whole in place of what it gave before.
export function mountOrgInstructionsSet(root: HTMLElement, stored: () => void): void {
  root.innerHTML = `
    <label>The organisation's rules and skills (JSON, as your organisation gave it)
      <textarea id="org-ins-text" rows="4" spellcheck="false" placeholder='{"organization": {"id": "...", "name": "..."}, "etag": "...", "rules": [...], "skills": [...]}'></textarea></label>
    <div class="row"><button id="org-ins-set" type="button">Use these instructions</button></div>`;
  $("org-ins-set").addEventListener("click", async () => {
    const payload = bundle($<HTMLTextAreaElement>("org-ins-text").value, "instructions");
    const wrong = typeof payload === "string" ? payload : instructionsProblem(payload);
    if (wrong !== null || typeof payload === "string") { status(wrong ?? ""); return; }
    try {
      await invoke("org_instructions_set", { payload });
      $<HTMLTextAreaElement>("org-ins-text").value = "";
      status("Organisation instructions saved.");
      stored();
    } catch (e) { status(errorText(e)); }
  });
}
