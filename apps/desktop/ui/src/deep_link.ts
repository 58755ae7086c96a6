// "mivo-agent:" links, from a start of the program with a link (the first start, or a second
// one that hands its links to the running window). A link names a view or a conversation:
//
//   mivo-agent://open                     brings the window up, nothing more
//   mivo-agent://view/<view id>           e.g. mivo-agent://view/settings
//   mivo-agent://conversation/<id>        a conversation kept on this page
//
// Anything else is said in the status line; a link never starts a run or changes a setting.
import { invoke, listen } from "./bridge";
import { find, loaded } from "./chat/conversations";
import { status, store } from "./store";

declare module "./store" {
  interface AppEvents { "conversation:open": string }  // a conversation's id, to show in the chat
}

// The first start's links stay current for the window's life: a reload must not open them again.
const HANDLED_KEY = "mivo.deep-link.start";

type Target = { kind: "open" } | { kind: "view"; id: string } | { kind: "conversation"; id: string } | null;

export function parseLink(link: string): Target {
  let url: URL;
  try { url = new URL(link); } catch { return null; }
  if (url.protocol !== "mivo-agent:") return null;
  const what = url.host.toLowerCase();
  let rest: string;
  try { rest = decodeURIComponent(url.pathname.replace(/^\/+|\/+$/g, "")); } catch { return null; }
  if (what === "open" && rest === "") return { kind: "open" };
  if ((what === "view" || what === "conversation") && rest !== "" && !rest.includes("/")) return { kind: what, id: rest };
  return null;
}

// Opens what `link` names; `show` shows a view by id and says whether there is one.
export function openLink(link: string, show: (id: string) => boolean): void {
  const target = parseLink(link);
  if (target?.kind === "open") return;
  if (target?.kind === "view") {
    if (!show(target.id)) status(`This link names a view Mivo doesn't have: ${link}`);
    return;
  }
  if (target?.kind === "conversation") {
    void loaded.then(() => {
      if (!find(target.id)) {
        status(`This link names a conversation that isn't kept here: ${link}`);
        return;
      }
      show("chat");
      store.emit("conversation:open", target.id);
    });
    return;
  }
  status(`Mivo can't open this link: ${link}`);
}

export function mountDeepLinks(show: (id: string) => boolean): void {
  listen<string[]>("deep-link://new-url", (links) => {
    if (!Array.isArray(links)) return;
    // These become the current links: a later reload must not open them again.
    sessionStorage.setItem(HANDLED_KEY, JSON.stringify(links));
    for (const link of links) if (typeof link === "string") openLink(link, show);
  });
  invoke<string[] | null>("shell:deep_link_current").then((links) => {
    if (!Array.isArray(links) || links.length === 0) return;
    const key = JSON.stringify(links);
    if (sessionStorage.getItem(HANDLED_KEY) === key) return;
    sessionStorage.setItem(HANDLED_KEY, key);
    for (const link of links) if (typeof link === "string") openLink(link, show);
  }, () => { /* no link facility: nothing to open */ });
}
