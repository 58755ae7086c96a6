// Who a commit is made as. When git knows no author name or e-mail in the repository, the
// commit box asks for them and hands them to that one commit; git's own settings stay as they are.
import { invoke } from "../bridge";
import { $ } from "../dom";

interface GitIdentity { name: string | null; email: string | null }

const field = (id: string) => $<HTMLInputElement>(id);

function shown(who: GitIdentity): void {
  field("git-name").hidden = who.name !== null;
  field("git-email").hidden = who.email !== null;
  $("git-identity").textContent = who.name !== null && who.email !== null
    ? `Commits as ${who.name} <${who.email}>.`
    : `Git has no author ${who.name === null && who.email === null ? "name or e-mail" : who.name === null ? "name" : "e-mail"}` +
      " in this repository: type it to commit as. It is used for each commit made here; git's settings are not changed.";
}

// Reads the repository's identity and shows the fields only for what git lacks.
export async function showIdentity(repo: string): Promise<GitIdentity | null> {
  try {
    const who = await invoke<GitIdentity>("git_identity", { repo });
    shown(who);
    return who;
  } catch {
    $("git-identity").textContent = "";
    return null;
  }
}

// The author to hand to git_commit (null: git's own), or the sentence that says what to type first.
export async function authorForCommit(repo: string): Promise<{ name: string; email: string } | null | string> {
  const who = await showIdentity(repo);
  if (!who || (who.name !== null && who.email !== null)) return null;
  const name = field("git-name").value.trim(), email = field("git-email").value.trim();
  if (who.name === null && !name) {
    field("git-name").focus();
    return "Type the name to commit as first: git has none for this repository.";
  }
  if (who.email === null && !email) {
    field("git-email").focus();
    return "Type the e-mail to commit as first: git has none for this repository.";
  }
  return { name: name || who.name || "", email: email || who.email || "" };
}
