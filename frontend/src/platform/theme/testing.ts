// A stand-in for the desktop's colour-scheme preference in tests (jsdom has no matchMedia).

export type ColorScheme = {
  setDark(dark: boolean): void;
  listenerCount(): number;
  uninstall(): void;
};

export function installColorScheme(initiallyDark: boolean): ColorScheme {
  let dark = initiallyDark;
  const lists: Array<{ media: string; listeners: Set<(event: MediaQueryListEvent) => void> }> = [];

  const evaluate = (media: string): boolean => {
    const normalized = media.replace(/\s+/g, "");
    if (normalized === "(prefers-color-scheme:dark)") return dark;
    if (normalized === "(prefers-color-scheme:light)") return !dark;
    throw new Error(`unexpected media query ${media}`);
  };

  const matchMedia = (media: string): MediaQueryList => {
    evaluate(media);
    const listeners = new Set<(event: MediaQueryListEvent) => void>();
    lists.push({ media, listeners });
    const list = {
      media,
      get matches() {
        return evaluate(media);
      },
      onchange: null,
      addEventListener: (type: string, listener: (event: MediaQueryListEvent) => void) => {
        if (type === "change") listeners.add(listener);
      },
      removeEventListener: (type: string, listener: (event: MediaQueryListEvent) => void) => {
        if (type === "change") listeners.delete(listener);
      },
      addListener: (listener: (event: MediaQueryListEvent) => void) => listeners.add(listener),
      removeListener: (listener: (event: MediaQueryListEvent) => void) => listeners.delete(listener),
      dispatchEvent: () => true,
    };
    return list as unknown as MediaQueryList;
  };

  const previous = Object.getOwnPropertyDescriptor(window, "matchMedia");
  Object.defineProperty(window, "matchMedia", { configurable: true, writable: true, value: matchMedia });

  return {
    setDark(next) {
      if (next === dark) return;
      dark = next;
      for (const { media, listeners } of lists) {
        const event = { media, matches: evaluate(media) } as MediaQueryListEvent;
        for (const listener of [...listeners]) listener(event);
      }
    },
    listenerCount() {
      return lists.reduce((n, { listeners }) => n + listeners.size, 0);
    },
    uninstall() {
      if (previous) Object.defineProperty(window, "matchMedia", previous);
      else delete (window as { matchMedia?: unknown }).matchMedia;
    },
  };
}
