import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import type { CompatRecord } from "../../platform/connection/compat";
import { shell } from "../../test/shellDouble";
import { Toaster } from "../../platform/toast";
import { TooltipProvider } from "../../ui/controls/Tooltip";
import { gatewayUpdateEntry, gwUpdateStore, resetGatewayUpdates } from "../../model/updates/gatewayUpdates";
import { CompatChip, ErrorText, GatewayUpdateControl, lastLine, SyncVersionButton, syncTooltip, UpdateFailureNotice } from "./UpdateControls";

const HOST = "p2p:box";
const LINUX = "linux-x86_64";
const outdated = (fields: Partial<CompatRecord> = {}): CompatRecord => ({
  status: "outdated",
  gateway_version: "0.1.1",
  expected_gw_version: "0.2.0+b7",
  local_platform: LINUX,
  gateway_platform: LINUX,
  ...fields,
});

function show(ui: React.ReactElement) {
  return render(
    <TooltipProvider>
      {ui}
      <Toaster />
    </TooltipProvider>,
  );
}

beforeEach(() => resetGatewayUpdates());

describe("SyncVersionButton", () => {
  it("asks twice, then sends the app's gateway and says so", async () => {
    const double = shell();
    double.handle("gateway_push_gw", () => ({ state: "started" }));
    show(<SyncVersionButton hostId={HOST} compat={outdated()} />);
    fireEvent.click(screen.getByRole("button", { name: "Sync version" }));
    expect(double.callsOf("gateway_push_gw")).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Confirm sync" }));
    expect(await screen.findByText("Installing gateway 0.2.0 build 7…")).toBeInTheDocument();
    expect(double.callsOf("gateway_push_gw")).toEqual([{ hostId: HOST, whenIdle: false, allowDowngrade: true }]);
  });

  it("on a machine of another platform shows the platform note and sends nothing", () => {
    const double = shell();
    double.handle("gateway_push_gw", () => ({ state: "started" }));
    show(<SyncVersionButton hostId={HOST} compat={outdated({ gateway_platform: "macos-aarch64" })} />);
    fireEvent.click(screen.getByRole("button", { name: "Sync version" }));
    fireEvent.click(screen.getByRole("button", { name: "Confirm sync" }));
    expect(gatewayUpdateEntry(HOST).syncNote).toBe("This app’s gateway is built for linux-x86_64; that machine is macos-aarch64.");
    expect(double.callsOf("gateway_push_gw")).toEqual([]);
  });

  it("keeps a failed send as the machine's note", async () => {
    shell().handle("gateway_push_gw", () => {
      throw { message: "upload refused" };
    });
    show(<SyncVersionButton hostId={HOST} compat={outdated({ gateway_version: "0.2.0+b7" })} />);
    fireEvent.click(screen.getByRole("button", { name: "Sync version" }));
    fireEvent.click(screen.getByRole("button", { name: "Reinstall same build?" }));
    expect(await screen.findByText("Couldn't sync the gateway: upload refused")).toBeInTheDocument();
    expect(gatewayUpdateEntry(HOST).syncNote).toBe("upload refused");
  });

  it("is busy while an update of the machine runs, and absent without the app's gateway", () => {
    gwUpdateStore.getState().patch(HOST, { pending: { version: "0.2.0", whenIdle: true } });
    const { unmount } = show(<SyncVersionButton hostId={HOST} compat={outdated()} />);
    expect(screen.getByRole("button", { name: "Syncing…" })).toBeDisabled();
    unmount();
    show(<SyncVersionButton hostId={HOST} compat={outdated({ local_platform: null })} />);
    expect(screen.queryByRole("button")).toBeNull();
  });

  it.each([
    ["another version", outdated(), "Install this app’s gateway (0.2.0 build 7) on this machine, replacing 0.1.1"],
    ["the same version", outdated({ gateway_version: "0.2.0+b7" }), "Install this app’s gateway (0.2.0 build 7) on this machine again"],
  ])("tooltip for %s", (_name, compat, text) => expect(syncTooltip(compat)).toBe(text));
});

describe("GatewayUpdateControl", () => {
  it("updates this computer's gateway and toasts the last line of the output", async () => {
    shell().handle("update_local_gateway", () => "Stopping gw\nUpdated to 1.2\n   \n\n");
    show(<GatewayUpdateControl hostId="local" compat={outdated({ gateway_version: "0.1.0" })} />);
    fireEvent.click(screen.getByRole("button", { name: "Update gateway" }));
    expect(await screen.findByText("Updated to 1.2")).toBeInTheDocument();
  });

  it("shows a failed update under the button", async () => {
    shell().handle("gateway_push_gw", () => {
      throw "the machine went away";
    });
    show(<GatewayUpdateControl hostId={HOST} compat={outdated()} />);
    fireEvent.click(screen.getByRole("button", { name: "Update gateway" }));
    expect(await screen.findByText("the machine went away")).toBeInTheDocument();
  });

  it("shows the progress unless it shows elsewhere, and commands once the gateway lacks the methods", () => {
    gwUpdateStore.getState().patch(HOST, { pending: { version: "0.2.0+b7", whenIdle: false } });
    const { unmount } = show(<GatewayUpdateControl hostId={HOST} compat={outdated()} />);
    expect(screen.getByText("Updating to 0.2.0 build 7…")).toBeInTheDocument();
    unmount();
    const { unmount: unmount2 } = show(<GatewayUpdateControl hostId={HOST} compat={outdated()} statusElsewhere />);
    expect(screen.queryByText(/Updating to/)).toBeNull();
    unmount2();
    act(() => gwUpdateStore.getState().patch(HOST, { pending: undefined, commandsOnly: true }));
    show(<GatewayUpdateControl hostId={HOST} compat={outdated()} />);
    expect(screen.getByText("gw self-update")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Copy" })).toBeInTheDocument();
  });

  it("offers a gateway too old to update itself the installer to read, never a send of the app's own gw", () => {
    const double = shell();
    double.handle("gateway_push_gw", () => ({ state: "started" }));
    show(<GatewayUpdateControl hostId={HOST} compat={outdated({ status: "too_old", gateway_version: "0.0.9" })} />);
    expect(screen.queryByRole("button", { name: "Update gateway" })).toBeNull();
    expect(screen.getByText("Run on that machine, in order:")).toBeInTheDocument();
    expect(screen.getByText("gw self-update")).toBeInTheDocument();
    expect(double.callsOf("gateway_push_gw")).toEqual([]);
  });

  it("shows nothing for a gateway that matches", () => {
    const { container } = show(
      <GatewayUpdateControl hostId={HOST} compat={{ status: "compatible", gateway_version: "0.2.0", expected_gw_version: "0.2.0", local_platform: LINUX }} />,
    );
    expect(container.querySelector("button")).toBeNull();
  });
});

describe("UpdateFailureNotice and lastLine", () => {
  it("says when the run wrote nothing, and names the full log", () => {
    let dismissed = 0;
    show(<UpdateFailureNotice notice="Starting the local gateway failed." detail="(exit 3)" logTail={[]} logPath="/tmp/gw.log" onDismiss={() => dismissed++} />);
    expect(screen.getByText("(the run wrote no output)")).toBeInTheDocument();
    expect(screen.getByText("Full log: /tmp/gw.log")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(dismissed).toBe(1);
  });

  it.each([
    ["Updated to 1.2\n   \n", "Updated to 1.2"],
    ["one\r\ntwo\r\n", "two"],
    ["  \n\n", undefined],
    [42, undefined],
  ])("lastLine(%j)", (output, line) => expect(lastLine(output)).toBe(line));
});

describe("CompatChip and ErrorText", () => {
  it.each([
    ["incompatible", { status: "incompatible", gateway_version: "0.0.1", expected_gw_version: "0.2.0" }, "incompatible"],
    ["too old", { status: "too_old" }, "incompatible"],
    ["outdated", { status: "outdated" }, "update available"],
    ["compatible", { status: "compatible" }, null],
  ])("%s", (_name, compat, text) => {
    const { container } = show(<CompatChip compat={compat} />);
    expect(container.textContent === "" ? null : container.textContent).toBe(text);
  });

  it("draws nothing for no text", () => {
    const { container } = show(<ErrorText text="" />);
    expect(container.textContent).toBe("");
  });
});
