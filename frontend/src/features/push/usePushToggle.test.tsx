import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { shell } from "../../test/shellDouble";
import { readPushRecord, writePushRecord } from "./record";
import { defaultPushDeps, type PushDeps } from "./register";
import { usePushToggle } from "./toggle";

const DEVICE = { platform: "android", device_token: "tok", sandbox: false, device_pubkey: "pk", device_id: "dev-1", label: "Pixel" };

function phone(refuse: string[]): PushDeps {
  return {
    ...defaultPushDeps,
    platform: { platform: "android", supported: true, reason: null },
    registerDevice: async () => DEVICE,
    grant: async () => ({ grant: "g", expires_at: Date.now() + 90 * 86_400_000 }),
    request: async (host) => {
      if (refuse.includes(host)) throw new Error("refused");
      return {};
    },
  };
}

function mount(deps: PushDeps) {
  shell().handle("account_status", () => ({ state: "signed_out" }));
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
  const ids = ["a", "b"];
  return renderHook(() => usePushToggle(ids, deps), { wrapper });
}

afterEach(() => writePushRecord(null));

describe("usePushToggle", () => {
  it("turns on with the machines that accepted, and says how many of them did", async () => {
    const { result } = mount(phone(["b"]));
    await waitFor(() => expect(result.current.disabled).toBe(false));
    act(() => result.current.toggle());
    expect(result.current.busy).toBe(true);
    await waitFor(() => expect(result.current.busy).toBe(false));
    expect(result.current.on).toBe(true);
    expect(result.current.feedback).toBe("Registered with 1 of 2 paired machines.");
    expect(readPushRecord()?.hosts).toEqual(["a"]);
  });

  it("turns off, names the machines it could not reach, and forgets the record", async () => {
    writePushRecord({ device_id: "dev-1", label: "Pixel", expires_at: null, hosts: ["a", "b"] });
    const { result } = mount(phone(["a"]));
    await waitFor(() => expect(result.current.on).toBe(true));
    act(() => result.current.toggle());
    await waitFor(() => expect(result.current.feedback).toBe("Off. Couldn't reach a."));
    expect(result.current.on).toBe(false);
    expect(readPushRecord()).toBeNull();
  });

  it("shows why turning on failed", async () => {
    const { result } = mount(phone(["a", "b"]));
    await waitFor(() => expect(result.current.disabled).toBe(false));
    act(() => result.current.toggle());
    await waitFor(() => expect(result.current.feedback).toBe("a: refused; b: refused"));
    expect(result.current.on).toBe(false);
  });
});
