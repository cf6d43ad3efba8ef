// Which chats show their terminal, and which of those fill the chat area. Kept in memory only.

import { createStore, useStore } from "../../shared/store";

type ChatTerminals = {
  open: Record<string, true>;
  maximized: Record<string, true>;
  setOpen(key: string, on: boolean): void;
  setMaximized(key: string, on: boolean): void;
};

export const chatTerminalKey = (hostId: string, sessionId: string) => `${hostId}\u0000${sessionId}`;

export const chatTerminalStore = createStore<ChatTerminals>()((set) => ({
  open: {},
  maximized: {},
  setOpen: (key, on) =>
    set((s) => {
      if (on) return s.open[key] ? s : { open: { ...s.open, [key]: true } };
      if (!s.open[key] && !s.maximized[key]) return s;
      const open = { ...s.open };
      const maximized = { ...s.maximized };
      delete open[key];
      delete maximized[key];
      return { open, maximized };
    }),
  setMaximized: (key, on) =>
    set((s) => {
      if (on === Boolean(s.maximized[key])) return s;
      const maximized = { ...s.maximized };
      if (on) maximized[key] = true;
      else delete maximized[key];
      return { maximized };
    }),
}));

export function useChatTerminal(key: string): { open: boolean; maximized: boolean } {
  const open = useStore(chatTerminalStore, (s) => Boolean(s.open[key]));
  const maximized = useStore(chatTerminalStore, (s) => Boolean(s.maximized[key]));
  return { open, maximized };
}
