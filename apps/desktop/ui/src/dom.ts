// Small DOM helpers. Markup a view writes with `innerHTML` is its own fixed text; anything that
// comes from the user, a file or the program goes in through `textContent` (`el`'s text).

export function $<T extends HTMLElement = HTMLElement>(id: string): T {
  const found = document.getElementById(id);
  if (!found) throw new Error(`no element #${id}`);
  return found as T;
}

export function el<K extends keyof HTMLElementTagNameMap>(
  tag: K, props: { className?: string; text?: string; title?: string } = {}, ...children: (Node | string)[]
): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  if (props.className) e.className = props.className;
  if (props.text !== undefined) e.textContent = props.text;
  if (props.title !== undefined) e.title = props.title;
  e.append(...children);
  return e;
}

// "1 plugin", "3 plugins".
export const counted = (n: number, one: string, many: string): string => `${n} ${n === 1 ? one : many}`;

export function button(label: string, onClick: () => void, primary = false): HTMLButtonElement {
  const b = el("button", { text: label, className: primary ? "primary" : "" });
  b.type = "button";
  b.addEventListener("click", onClick);
  return b;
}
