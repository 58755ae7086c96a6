// The sites agents may open and act on in the browser without asking each time (Settings,
// Browser use). The program holds the list only while it runs: the page keeps it and hands it
// over again at every start.
import { errorText, invoke } from "./bridge";
import { $ } from "./dom";
import { save, savedStrings, status } from "./store";

export const allowedSites = () => savedStrings("browserSites");

// A site as the check reads it: a host name with an optional scheme and port, nothing after it.
const SITE = /^(https?:\/\/)?(\[[0-9a-f:.]+\]|[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*)(:\d{1,5})?\/?$/i;

// The typed lines as sites, or the sentence that names the first line that is not one.
export function readSites(text: string): string[] | string {
  const sites: string[] = [];
  for (const line of text.split("\n").map((l) => l.trim()).filter(Boolean)) {
    const port = /:(\d+)\/?$/.exec(line)?.[1];
    if (!SITE.test(line) || (port !== undefined && !(Number(port) >= 1 && Number(port) <= 65535)))
      return `"${line}" is not a site${port !== undefined && SITE.test(line) ? ": a port is from 1 to 65535" : ""}.` +
        " Write one per line as a host, such as example.com or https://docs.example.com:8443.";
    if (!sites.includes(line)) sites.push(line);
  }
  return sites;
}

async function send(sites: string[]): Promise<void> {
  await invoke("browser_set_allowed_sites", { sites });
}

export function mountBrowserSites(root: HTMLElement): void {
  root.innerHTML = `
    <label>Sites agents may open and use without asking, one per line (a site covers its subdomains)
      <textarea id="browser-sites" rows="3" spellcheck="false" placeholder="docs.example.com"></textarea></label>
    <div class="row"><button id="save-browser-sites" type="button">Save sites</button></div>`;
  const box = $<HTMLTextAreaElement>("browser-sites");
  box.value = allowedSites().join("\n");
  $("save-browser-sites").addEventListener("click", async () => {
    const sites = readSites(box.value);
    if (typeof sites === "string") { status(sites); return; }
    try {
      await send(sites);
      save({ browserSites: sites });
      box.value = sites.join("\n");
      status(sites.length ? `Agents may open ${sites.length === 1 ? "1 site" : `${sites.length} sites`} without asking.`
                          : "Agents ask before opening any site.");
    } catch (e) { status(errorText(e)); }
  });
  // The program starts with no site allowed: the kept list goes to it now.
  const kept = allowedSites();
  if (kept.length) void send(kept).catch((e) => status(errorText(e)));
}
