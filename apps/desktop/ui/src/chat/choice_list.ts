// A select whose list the page draws itself, where the window has room for it: below the select,
// or above it when the room below is shorter than the list. The toolkit's own list opens
// downward from the select and is cut at the screen's edge, so an entry near the end could be
// reached only with the keyboard. The select stays the control: its value, its change event
// and its keys are the select's own.
import "./choice_list.css";
import { el } from "../dom";

export function drawOwnList(select: HTMLSelectElement): void {
  let list: HTMLUListElement | null = null;
  const close = (): void => {
    list?.remove();
    list = null;
    document.removeEventListener("mousedown", outside, true);
    window.removeEventListener("blur", close);
    window.removeEventListener("resize", close);
  };
  const outside = (ev: MouseEvent): void => {
    if (list && !list.contains(ev.target as Node) && ev.target !== select) close();
  };
  const choose = (value: string): void => {
    close();
    select.focus();
    if (select.value === value) return;
    select.value = value;
    select.dispatchEvent(new Event("change", { bubbles: true }));
  };
  const open = (): void => {
    const shown = el("ul", { className: "choice-list" });
    shown.setAttribute("role", "listbox");
    shown.setAttribute("aria-label", select.getAttribute("aria-label") ?? "");
    for (const option of select.options) {
      const item = el("li", { text: option.text });
      item.setAttribute("role", "option");
      item.dataset.value = option.value;
      if (option.value === select.value) item.setAttribute("aria-selected", "true");
      if (option.disabled) item.setAttribute("aria-disabled", "true");
      // The press keeps the select's focus; the click chooses.
      item.addEventListener("mousedown", (ev) => ev.preventDefault());
      item.addEventListener("click", () => { if (!option.disabled) choose(option.value); });
      shown.append(item);
    }
    document.body.append(shown);
    const at = select.getBoundingClientRect();
    const margin = 4;
    const below = window.innerHeight - at.bottom - margin;
    const above = at.top - margin;
    shown.style.minWidth = `${at.width}px`;
    shown.style.left = `${Math.max(0, Math.min(at.left, window.innerWidth - shown.offsetWidth))}px`;
    if (shown.scrollHeight <= below || below >= above) {
      shown.style.top = `${at.bottom}px`;
      shown.style.maxHeight = `${below}px`;
    } else {
      shown.style.bottom = `${window.innerHeight - at.top}px`;
      shown.style.maxHeight = `${above}px`;
    }
    shown.querySelector("[aria-selected]")?.scrollIntoView({ block: "nearest" });
    list = shown;
    document.addEventListener("mousedown", outside, true);
    window.addEventListener("blur", close);
    window.addEventListener("resize", close);
  };
  select.addEventListener("mousedown", (ev) => {
    if (ev.button !== 0) return;
    ev.preventDefault();  // the toolkit's list stays shut
    if (list) { close(); return; }
    select.focus();
    open();
  });
  // The keys work the select itself; Escape shuts the page's list too.
  select.addEventListener("keydown", (ev) => { if (ev.key === "Escape" && list) { ev.preventDefault(); close(); } });
  select.addEventListener("change", () => { if (list) close(); });
}
