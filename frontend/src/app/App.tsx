// The page's providers around the root: the colour theme, the server-state cache and the tooltips.

import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { Root } from "./Root";
import { useStore } from "../shared/store";
import { settingsStore } from "../platform/storage/settings";
import { ColorTheme } from "../ui/theme";
import { TooltipProvider } from "../ui/controls/Tooltip";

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
