import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it } from "vitest";
import { ConfirmButton } from "./ConfirmButton";

function Removal({ busy = false }: { busy?: boolean }) {
  const [armed, setArmed] = useState(false);
  const [done, setDone] = useState(0);
  return (
    <>
      <ConfirmButton armed={armed} busy={busy} onClick={() => (armed ? setDone((n) => n + 1) : setArmed(true))} />
      <output>{done}</output>
    </>
  );
}

describe("ConfirmButton", () => {
  it("arms on the first press, drawn red, and acts on the second", () => {
    render(<Removal />);
    fireEvent.click(screen.getByRole("button", { name: "Remove" }));
    const armed = screen.getByRole("button", { name: "Confirm remove" });
    expect(armed.className).toContain("bg-cx-red");
    expect(screen.getByRole("status")).toHaveTextContent("0");
    fireEvent.click(armed);
    expect(screen.getByRole("status")).toHaveTextContent("1");
  });

  it.each([
    [{ armed: false }, "Remove", false],
    [{ armed: true }, "Confirm remove", false],
    [{ armed: true, busy: true }, "Removing…", true],
    [{ armed: false, disabled: true }, "Remove", true],
    [{ armed: true, armedLabel: "Confirm sync", idleLabel: "Sync version" }, "Confirm sync", false],
  ])("%j shows %s", (props, label, disabled) => {
    render(<ConfirmButton onClick={() => {}} {...props} />);
    const button = screen.getByRole("button", { name: label });
    expect(button.hasAttribute("disabled")).toBe(disabled);
  });
});
