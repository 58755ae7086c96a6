// A reply's text on screen in blocks of whole lines, each at most kPiece characters (a longer
// line is cut into such blocks): text arriving at the end of a long reply redraws only its last
// block, so a reply of any length streams in bounded time per delta.
import { el } from "../dom";

const kPiece = 4096;

export function replyPieces(text: string): string[] {
  const out: string[] = [];
  for (let start = 0; start < text.length;) {
    let end = Math.min(start + kPiece, text.length);
    if (end < text.length) {
      const line = text.lastIndexOf("\n", end - 1);
      if (line >= start) end = line + 1;
      else if (/[\uD800-\uDBFF]/.test(text[end - 1])) --end;  // never between a surrogate pair
    }
    out.push(text.slice(start, end));
    start = end;
  }
  return out;
}

// Brings `box`'s blocks up to `text`, touching only the blocks whose text changed.
export function drawReply(box: HTMLElement, text: string): void {
  const pieces = replyPieces(text);
  while (box.children.length > pieces.length) box.lastElementChild?.remove();
  pieces.forEach((piece, i) => {
    const at = box.children[i];
    if (!at) box.append(el("div", { text: piece }));
    else if (at.textContent !== piece) at.textContent = piece;
  });
}
