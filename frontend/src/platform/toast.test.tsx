import { act, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { dismissToast, toast, Toaster, toastSticky } from "./toast";

describe("toasts", () => {
  it("an action toast shown twice without an id gets two ids, and its button dismisses it and acts", async () => {
    render(<Toaster />);
    const onClick = vi.fn();
    let first: string | number = "";
    let second: string | number = "";
    act(() => {
      first = toast("Chat archived", { label: "Undo", onClick });
      second = toast("Chat archived", { label: "Undo", onClick });
    });
    expect(first).not.toBe(second);
    expect(String(first)).toMatch(/^action-\d+$/);
    await waitFor(() => expect(screen.getAllByRole("button", { name: "Undo" })).toHaveLength(2));
    act(() => screen.getAllByRole("button", { name: "Undo" })[0]?.click());
    expect(onClick).toHaveBeenCalledTimes(1);
    await waitFor(() => expect(screen.getAllByRole("button", { name: "Undo" })).toHaveLength(1));
    act(() => dismissToast(second));
  });

  it("a sticky notice shown again under its id replaces the first", async () => {
    render(<Toaster />);
    act(() => {
      toastSticky("compat-blocked:local", "first text", { label: "Fix", onClick: () => {} });
      toastSticky("compat-blocked:local", "second text", { label: "Fix", onClick: () => {} });
    });
    await waitFor(() => expect(screen.getByRole("alert")).toHaveTextContent("second text"));
    expect(screen.getAllByRole("alert")).toHaveLength(1);
    act(() => screen.getByRole("button", { name: "Dismiss" }).click());
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
  });

  it("a plain toast under an id replaces the one with that id", async () => {
    render(<Toaster />);
    act(() => {
      expect(toast("Copied", undefined, { id: "copy" })).toBe("copy");
      toast("Copied again", undefined, { id: "copy" });
    });
    await waitFor(() => expect(screen.getByText("Copied again")).toBeInTheDocument());
    expect(screen.queryByText("Copied")).toBeNull();
    act(() => dismissToast("copy"));
  });
});
