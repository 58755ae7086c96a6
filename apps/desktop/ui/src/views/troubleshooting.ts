// Troubleshooting: how to start again from nothing. The program never erases its data by
// itself; the marker file below, placed by the user, makes the next start do it.
import type { View } from "../view";

export const view: View = {
  id: "troubleshooting",
  title: "Troubleshooting",
  order: 95,
  mount(root) {
    root.innerHTML = `
      <section id="reset-data">
        <h2>Erase all data</h2>
        <p>To start again with nothing kept (the database with its settings and background agents,
          the run journals, and the window's saved data with the conversations), quit Mivo, create an empty file named
          <code>reset-app-data</code> in the folder <code>~/.cache/com.mivo.agent</code>
          (or <code>$XDG_CACHE_HOME/com.mivo.agent</code> when that variable is set), and start
          Mivo again. The start that finds the file erases the data folder and removes the file.</p>
        <p class="muted">While another Mivo window is still open on the same data, nothing is
          erased and the file stays until a later start.</p>
        <pre>mkdir -p ~/.cache/com.mivo.agent && touch ~/.cache/com.mivo.agent/reset-app-data</pre>
      </section>`;
  },
};
