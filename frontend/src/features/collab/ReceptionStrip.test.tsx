import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { shell } from "../../test/shellDouble";
import { TooltipProvider } from "../../ui/controls/Tooltip";
import { ReceptionStrip } from "./ReceptionStrip";

describe("the reception paused strip", () => {
  it("Resume asks the machine to take messages again, once while it runs", async () => {
    let finish!: () => void;
    const sent: unknown[] = [];
    shell().handle("gw_request", (args) => {
      sent.push([args.method, args.params]);
      return new Promise((done) => (finish = () => done({ paused: false })));
    });
    const onError = vi.fn();
    render(
      <TooltipProvider>
        <ReceptionStrip hostId="local" sessionId="s1" onError={onError} />
      </TooltipProvider>,
    );
    expect(screen.getByRole("status")).toHaveTextContent("Reception paused");
    const resume = screen.getByRole("button", { name: "Resume" });
    fireEvent.click(resume);
    fireEvent.click(resume);
    await vi.waitFor(() => expect(sent).toHaveLength(1));
    expect(resume).toBeDisabled();
    await act(async () => finish());
    expect(sent).toEqual([["collab.set_reception", { session_id: "s1", paused: false }]]);
    expect(resume).toBeEnabled();
    expect(onError).toHaveBeenLastCalledWith(null);
  });

  it("a refused Resume puts the reason where the composer shows errors", async () => {
    shell().handle("gw_request", () => {
      throw "The machine is offline.";
    });
    const onError = vi.fn();
    render(
      <TooltipProvider>
        <ReceptionStrip hostId="local" sessionId="s1" onError={onError} />
      </TooltipProvider>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Resume" }));
    await vi.waitFor(() => expect(onError).toHaveBeenLastCalledWith("The machine is offline."));
    expect(screen.getByRole("button", { name: "Resume" })).toBeEnabled();
  });
});
