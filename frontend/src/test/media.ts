// matchMedia for unit tests of controls that change with the window (jsdom has none): a phone-narrow
// window and a device without hover can be switched on and off.

export function installMedia({ narrow = false, noHover = false }: { narrow?: boolean; noHover?: boolean }): () => void {
  const previous = Object.getOwnPropertyDescriptor(window, "matchMedia");
  const matchMedia = (query: string) =>
    ({
      media: query,
      matches: query.includes("max-width: 639.98px") ? narrow : query.includes("hover: none") ? noHover : false,
      onchange: null,
      addEventListener() {},
      removeEventListener() {},
      addListener() {},
      removeListener() {},
      dispatchEvent: () => true,
    }) as unknown as MediaQueryList;
  Object.defineProperty(window, "matchMedia", { configurable: true, writable: true, value: matchMedia });
  return () => {
    if (previous) Object.defineProperty(window, "matchMedia", previous);
    else delete (window as { matchMedia?: unknown }).matchMedia;
  };
}
