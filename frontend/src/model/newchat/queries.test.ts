import { QueryClient } from "@tanstack/react-query";
import { describe, expect, it, vi } from "vitest";
import { shell } from "../../test/shellDouble";
import { catalogueQuery } from "./queries";

const client = () => new QueryClient({ defaultOptions: { queries: { retry: false, networkMode: "always" } } });

function daemon(answer: (method: string, params: Record<string, unknown>) => unknown) {
  shell().handle("gw_request", (args) => answer(args.method as string, args.params as Record<string, unknown>));
}
const sent = () => shell().callsOf("gw_request").map((c) => [c.method, c.params]);

describe("the models query", async () => {
  it("sends fresh, and after one refusal asks that host once without it", async () => {
    vi.resetModules();
    const { catalogueQuery: fresh } = await import("./queries");
    daemon((_, params) => {
      if ("fresh" in params) throw { type: "rpc", code: -32602, message: "unknown field `fresh`" };
      return { models: [{ value: "m1" }], default_model: "m1" };
    });
    const cache = client();
    await expect(cache.fetchQuery(fresh("local", "claude", "/src/app"))).resolves.toEqual({
      models: [{ value: "m1", efforts: [], default_effort: null }],
      default_model: "m1",
      default_effort: null,
    });
    shell().calls.length = 0;
    await cache.fetchQuery({ ...fresh("local", "claude", null), staleTime: 0 });
    expect(sent()).toEqual([["vozozor.models", { vozozor: "claude" }]]);
  });

  it("gives the empty form for a gateway without the method, and fails on other errors", async () => {
    daemon(() => {
      throw { type: "rpc", code: -32601, message: "method not found" };
    });
    await expect(client().fetchQuery(catalogueQuery("local", "claude", null))).resolves.toEqual({
      models: [],
      default_model: null,
      default_effort: null,
    });
    daemon(() => {
      throw "This machine is not connected.";
    });
    await expect(client().fetchQuery(catalogueQuery("local", "claude", null))).rejects.toBe("This machine is not connected.");
  });
});
