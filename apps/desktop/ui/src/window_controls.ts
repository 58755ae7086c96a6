// The window's own controls in the header: minimize, maximize or restore, fullscreen, close.
// A close while agent work runs hides the window instead, and the program ends by itself once
// the work is over.
import { errorText, invoke } from "./bridge";
import { button, el } from "./dom";
import { status } from "./store";

async function run(command: string): Promise<void> {
  try { await invoke(command); } catch (e) { status(errorText(e)); }
}

export function mountWindowControls(root: HTMLElement): void {
  const maximize = button("Maximize", () => void run("window_toggle_maximize"));
  maximize.id = "window-maximize";
  const minimize = button("Minimize", () => void run("window_minimize"));
  minimize.id = "window-minimize";
  const fullscreen = button("Fullscreen", () => void run("window_toggle_fullscreen"));
  fullscreen.id = "window-fullscreen";
  const close = button("Close window", () => void run("window_close"));
  close.id = "window-close";
  root.replaceChildren(el("span", { className: "row" }, minimize, maximize, fullscreen, close));
  // The window manager changes the size after the reply: the label follows the resize.
  const label = async () => {
    try {
      maximize.textContent = (await invoke<boolean>("window_is_maximized")) ? "Restore" : "Maximize";
    } catch { /* the label stays */ }
  };
  addEventListener("resize", () => void label());
  void label();
}
