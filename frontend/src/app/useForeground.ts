// Whether the document is visible, and whether it is in the foreground (visible and focused). The
// root element carries data-idle while the document is hidden, which pauses endless animations.

import { useEffect, useState } from "react";

function read() {
  const visible = document.visibilityState !== "hidden";
  return { visible, foreground: visible && document.hasFocus() };
}

export function useForeground(): { visible: boolean; foreground: boolean } {
  const [state, setState] = useState(read);
  useEffect(() => {
    const update = () =>
      setState((previous) => {
        const next = read();
        return next.visible === previous.visible && next.foreground === previous.foreground ? previous : next;
      });
    update();
    window.addEventListener("focus", update);
    window.addEventListener("blur", update);
    document.addEventListener("visibilitychange", update);
    return () => {
      window.removeEventListener("focus", update);
      window.removeEventListener("blur", update);
      document.removeEventListener("visibilitychange", update);
    };
  }, []);
  useEffect(() => {
    const root = document.documentElement;
    if (state.visible) root.removeAttribute("data-idle");
    else root.setAttribute("data-idle", "");
  }, [state.visible]);
  return state;
}

/** Whether the document is visible and has the focus. */
export function useDocumentForeground(): boolean {
  return useForeground().foreground;
}
