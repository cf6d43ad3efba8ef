// The page's providers around the root: the colour theme, the server-state cache and the tooltips.

import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { Root } from "./app/Root";
import { useStore } from "./state/store";
import { settingsStore } from "./storage/settings";
import { ColorTheme } from "./theme";
import { TooltipProvider } from "./ui/Tooltip";

export function App({ client }: { client: QueryClient }) {
  const appearance = useStore(settingsStore, (s) => s.appearance);
  return (
    <ColorTheme appearance={appearance}>
      <QueryClientProvider client={client}>
        <TooltipProvider delayDuration={400}>
          <Root />
        </TooltipProvider>
      </QueryClientProvider>
    </ColorTheme>
  );
}
