// What the root holds for the screens it mounts: the fleet of chat rows and the actions on chats
// and projects. Screens that take only their own ids (the chat screen) read them from here.

import { createContext, useContext } from "react";
import type { ConversationActions } from "./useConversationActions";
import type { Fleet } from "./useFleet";

export const FleetContext = createContext<Fleet | null>(null);
export const ConversationActionsContext = createContext<ConversationActions | null>(null);

export function useFleetContext(): Fleet | null {
  return useContext(FleetContext);
}

export function useConversationActionsContext(): ConversationActions | null {
  return useContext(ConversationActionsContext);
}
