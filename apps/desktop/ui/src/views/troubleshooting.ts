// Troubleshooting: how to start again from nothing, and this computer measured on request. The program never erases its data by
// itself; the marker file below, placed by the user, makes the next start do it.
import { errorText, invoke } from "../bridge";
import { $ } from "../dom";
import type { View } from "../view";

interface Marker { marker: string; folder: string }
interface SystemSnapshot { memoryTotalMb: number; memoryFreeMb: number; memoryUsedMb: number; memoryUsedPercent: number;
  cpuCount: number; cpuUsagePercent: number; os: string; arch: string; osVersion: string }

const gib = (mb: number) => `${(mb / 1024).toFixed(1)} GiB`;

// This computer as measured now: what to quote when asking for help, or to see whether memory
// or the processors are what makes runs slow.
async function measure(): Promise<void> {
  $("system-out").textContent = "Measuring…";
  try {
    const s = await invoke<SystemSnapshot>("get_system_snapshot");
    $("system-out").textContent = [
      `System: ${s.os} ${s.osVersion} (${s.arch})`,
      `Processors: ${s.cpuCount}, ${s.cpuUsagePercent}% busy`,
      `Memory: ${gib(s.memoryUsedMb)} of ${gib(s.memoryTotalMb)} in use (${s.memoryUsedPercent}%), ${gib(s.memoryFreeMb)} available`,
    ].join("\n");
  } catch (e) { $("system-out").textContent = errorText(e); }
}

// One word for a POSIX shell, whatever the path holds.
const quoted = (text: string): string => /^[A-Za-z0-9_./+-]+$/.test(text) ? text : `'${text.replaceAll("'", "'\\''")}'`;

// The folder this Mivo reads the marker from (it follows XDG_CACHE_HOME), and the command
// that places it there.
async function showMarker(): Promise<void> {
  let where: Marker | null = null;
  try { where = await invoke<Marker | null>("troubleshooting_reset_marker"); } catch { /* the general words stay */ }
  if (!where) return;
  $("reset-folder").textContent = where.folder;
  $("reset-folder-note").textContent = "";
  $("reset-command").textContent = `mkdir -p ${quoted(where.folder)} && touch ${quoted(where.marker)}`;
}

export const view: View = {
  id: "troubleshooting",
  title: "Troubleshooting",
  order: 95,
  mount(root) {
    root.innerHTML = `
      <section id="reset-data">
        <h2>Erase all data</h2>
        <p>To start again with nothing kept (the database with its settings, conversations and
          background agents, the run journals, and the window's saved data), quit Mivo, create an empty file named
          <code>reset-app-data</code> in the folder <code id="reset-folder">~/.cache/com.mivo.agent</code><span
          id="reset-folder-note"> (or <code>$XDG_CACHE_HOME/com.mivo.agent</code> when that variable is set)</span>, and start
          Mivo again. The start that finds the file erases the data folder and removes the file.</p>
        <p class="muted">While another Mivo window is still open on the same data, nothing is
          erased and the file stays until a later start.</p>
        <pre id="reset-command">mkdir -p ~/.cache/com.mivo.agent && touch ~/.cache/com.mivo.agent/reset-app-data</pre>
      </section>
      <section id="system">
        <h2>This computer</h2>
        <div class="row"><button id="system-measure" type="button">Measure</button></div>
        <pre id="system-out"></pre>
      </section>`;
    $("system-measure").addEventListener("click", () => void measure());
    void showMarker();
  },
};
