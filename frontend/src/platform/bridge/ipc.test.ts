import { describe, expect, it } from "vitest";
import { shell } from "../../test/shellDouble";
import { hostForget, hostList, previewClose } from "./commands";
import { invokeCommand } from "./ipc";

const LOCAL = { id: "local", alias: "local", label: "This machine", kind: "local" };

describe("a command's answer goes through its decoder", () => {
  it("resolves with what the decoder read, and with the answer as it came without one", async () => {
    shell().handle("host_list", () => [LOCAL, { id: 7 }]);
    await expect(hostList()).resolves.toEqual([LOCAL]);
    await expect(invokeCommand("host_list")).resolves.toEqual([LOCAL, { id: 7 }]);
  });

  it("rejects with the decoder's sentence when the answer does not read, and with the native failure as it came", async () => {
    shell().handle("host_list", () => ({ hosts: [] }));
    await expect(hostList()).rejects.toThrow("The app sent an unreadable list of machines; restart Kestrane.");
    const refusal = { message: "no", code: "busy" };
    shell().handle("host_list", () => {
      throw refusal;
    });
    await expect(hostList()).rejects.toBe(refusal);
  });

  it("an acknowledgement resolves with nothing, whatever came, and keeps its options", async () => {
    shell().handle("preview_close", () => ({ closed: true }));
    await expect(previewClose()).resolves.toBeUndefined();
    shell().handle("host_forget", () => null);
    await hostForget("p2p:ab", { keepalive: true });
    expect(shell().calls.filter((c) => c.cmd === "host_forget").map((c) => c.options)).toEqual([{ keepalive: true }]);
  });
});
