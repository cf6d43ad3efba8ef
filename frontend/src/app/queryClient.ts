// The page's server-state cache. Retries and refetching belong to each query definition; the
// browser's idea of being online means nothing for commands that go to the native side.

import { QueryClient } from "@tanstack/react-query";
import { boundChatQueries } from "../platform/gateway/chatQueries";
import { decodeAgentList } from "../platform/gateway/queries";
import { restorePersistedQueries } from "../platform/storage/queryCache";

export function createQueryClient(): QueryClient {
  const client = new QueryClient({
    defaultOptions: {
      queries: { retry: false, refetchOnWindowFocus: false, networkMode: "always" },
      mutations: { retry: false, networkMode: "always" },
    },
  });
  boundChatQueries(client);
  return client;
}

/** Made while the modules load, with the persisted answers already in it. */
export const queryClient: QueryClient = createQueryClient();
restorePersistedQueries(queryClient, { "agents.list": decodeAgentList });
