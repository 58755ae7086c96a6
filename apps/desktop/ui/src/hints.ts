// Hover texts drawn by the page rather than by the toolkit. The toolkit's tooltip is a window
// of its own over the page: drawn over the control below the one hovered, it took the click
// meant for that control. The page's hint lets every click through to what is under it, sits
// above the element it explains (below it only where there is no room above), and goes at the
// first click, key or scroll. An element's `title` is its hint: it is moved to `data-hint` as
// the pointer comes over it, so the toolkit never shows its own box for it.
const kDelayMs = 500;

let box: HTMLElement | null = null;
let over: HTMLElement | null = null;
let timer: number | undefined;

function hintBox(): HTMLElement {
  if (!box) {
    box = document.createElement("div");
    box.id = "hint";
    box.setAttribute("role", "tooltip");
    box.hidden = true;
    document.body.append(box);
  }
  return box;
}

function textOf(e: HTMLElement): string {
  if (e.title) {
    e.dataset.hint = e.title;
    e.removeAttribute("title");
  }
  return e.dataset.hint ?? "";
}

function hide(): void {
  window.clearTimeout(timer);
  timer = undefined;
  over = null;
  if (box) box.hidden = true;
}

function show(target: HTMLElement): void {
  const text = textOf(target);
  if (!text || !target.isConnected) return;
  const b = hintBox();
  b.textContent = text;
  b.hidden = false;
  const r = target.getBoundingClientRect();
  const w = b.offsetWidth, h = b.offsetHeight, gap = 4;
  const top = r.top - gap - h >= 0 ? r.top - gap - h : Math.min(r.bottom + gap, innerHeight - h);
  b.style.top = `${Math.max(0, top)}px`;
  b.style.left = `${Math.max(0, Math.min(r.left, innerWidth - w))}px`;
}

export function mountHints(): void {
  document.addEventListener("mouseover", (ev) => {
    const target = (ev.target as Element | null)?.closest<HTMLElement>("[title], [data-hint]") ?? null;
    if (target === over) { if (target) textOf(target); return; }
    hide();
    if (!target || !textOf(target)) return;
    over = target;
    timer = window.setTimeout(() => { if (over === target) show(target); }, kDelayMs);
  }, true);
  for (const kind of ["mousedown", "keydown", "wheel", "scroll", "blur"]) addEventListener(kind, hide, true);
  document.addEventListener("mouseleave", hide);
}
