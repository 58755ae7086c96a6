// Lines of a fixed width cut their text short with "…": each keeps its whole text as its
// tooltip, so it can be read on hover.
export function keepFullTextOnHover(...elements: HTMLElement[]): void {
  for (const element of elements) {
    const mirror = () => { element.title = element.textContent ?? ""; };
    new MutationObserver(mirror).observe(element, { childList: true, characterData: true, subtree: true });
    mirror();
  }
}
