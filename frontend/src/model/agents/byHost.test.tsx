import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { describe, expect, it } from "vitest";
import type { ConnectionRecord } from "../../platform/connection/store";
import { shell } from "../../test/shellDouble";
import { useAgentsByHost, useVozozorRowsByHost } from "./byHost";

const CONN: Record<string, ConnectionRecord> = { local: { connected: true, healthy: true } };

function wrapper({ children }: { children: ReactNode }) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  return <QueryClientProvider client={client}>{children}</QueryClientProvider>;
}

describe("a machine's agents and agent rows", () => {
  it("keep the entries that name their agent when others in the same answer are unreadable", async () => {
    shell().handle("gw_request", ({ method }) => {
      if (method === "agents.list") {
        return { agents: [7, { id: "claude", display_name: "Claude" }, { display_name: "no id" }, { id: "codex", display_name: 7 }, "x"], default_agent_id: "claude" };
      }
      if (method === "vozozor.status") {
        return { vozozores: [null, { vozozor: "claude", label: "Claude", installed: true, auth: "yes" }, 5, { label: "no id" }, { vozozor: "codex", installed: true }] };
      }
      throw { type: "rpc", code: -32601, message: "method not found" };
    });
    const { result } = renderHook(() => ({ agents: useAgentsByHost(["local"], CONN), rows: useVozozorRowsByHost(["local"], CONN) }), { wrapper });

    await waitFor(() => expect(result.current.agents.get("local")?.settled).toBe(true));
    const agents = result.current.agents.get("local");
    expect(agents?.agents.map((a) => [a.id, a.display_name])).toEqual([
      ["claude", "Claude"],
      ["codex", undefined],
    ]);
    expect(agents?.defaultAgentId).toBe("claude");

    await waitFor(() => expect(result.current.rows.get("local")?.rows).toHaveLength(2));
    // An agent the gateway gave no label is named by its id.
    expect(result.current.rows.get("local")?.rows.map((r) => [r.vozozor, r.label, r.installed])).toEqual([
      ["claude", "Claude", true],
      ["codex", "codex", true],
    ]);
  });
});
