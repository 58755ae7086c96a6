// A project file's text as an editor or a writer that adds to a file needs it: whole, or
// known to be missing; anything else (a read cut short, a file that is not UTF-8 text, any
// other failure) is neither, so nothing is written over it.
import { errorText, invoke } from "./bridge";

export interface FileText { content: string; truncated: boolean }

export const missing = (e: unknown) => errorText(e).startsWith("IO Error: No such file or directory");

// The file's whole text; null when there is no such file; undefined when it cannot be read whole.
export async function diskText(path: string): Promise<string | null | undefined> {
  try {
    const file = await invoke<FileText>("workspace_read_file", { path });
    return file.truncated ? undefined : file.content;
  } catch (e) {
    return missing(e) ? null : undefined;
  }
}
