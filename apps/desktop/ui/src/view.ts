// A view: one screen of the page, listed in the side panel's navigation. Each module under
// views/ exports one as `view`; the build finds them all (see README.md).

export interface View {
  id: string;       // short and unique: the section is #view-<id>, its nav button #nav-<id>
  title: string;    // the nav list's label
  order: number;    // the nav list is sorted by it (chat 10, settings 90)
  // Builds the view's DOM inside `root` (an empty <section>) once, at start; may return an
  // object the page test reaches as window.__mivoPage.views[id].
  mount(root: HTMLElement): unknown;
  shown?(): void;   // called each time the view comes on screen
}
