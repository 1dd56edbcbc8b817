// When the control that holds the keyboard focus leaves the page (Leave
// voice once the voice room is gone, the connect form once the rooms are
// shown), the focus would fall to the document, and the next Tab would
// start over from the top. This hands it to a control chosen for the place
// it was lost in instead.

// The place of an element: the `data-focus-place` of its nearest marked
// ancestor, read while the element is still in the page.
export type FocusPlace = string | null;

export function keep_focus(
  root: Node,
  fallback: (place: FocusPlace) => HTMLElement | null | undefined,
): () => void {
  let last: { element: Element; place: FocusPlace; visible: boolean } | null = null;
  const remember = (event: FocusEvent) => {
    const element = event.target as Element;
    const place = element.closest?.('[data-focus-place]')?.getAttribute('data-focus-place');
    last = { element, place: place ?? null, visible: element.matches?.(':focus-visible') ?? false };
  };
  // Runs once the page has changed; the engines drop the focus of a removed
  // element without any event.
  const observer = new MutationObserver(() => {
    if (last === null || last.element.isConnected) return;
    const active = document.activeElement;
    if (active !== null && active !== document.body) return;
    const { place, visible } = last;
    last = null;
    // Drawn as the lost one was: a keyboard user sees where it went.
    fallback(place)?.focus({ focusVisible: visible } as FocusOptions);
  });
  document.addEventListener('focusin', remember);
  observer.observe(root, { childList: true, subtree: true });
  return () => {
    observer.disconnect();
    document.removeEventListener('focusin', remember);
  };
}
