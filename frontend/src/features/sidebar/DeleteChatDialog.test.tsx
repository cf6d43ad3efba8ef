import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { DeleteChatDialog } from "./DeleteChatDialog";

describe("DeleteChatDialog", () => {
  it("stays open with the machine's refusal, and closes after a delete that went through", async () => {
    const onClose = vi.fn();
    const onDelete = vi.fn().mockRejectedValueOnce(new Error("session is running")).mockResolvedValueOnce(undefined);
    render(<DeleteChatDialog chat={{ hostId: "local", sessionId: "s1", title: "Fix the build" }} onClose={onClose} onDelete={onDelete} />);
    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    expect(await screen.findByText("session is running")).toBeInTheDocument();
    expect(screen.getByRole("dialog", { name: "Delete “Fix the build”?" })).toBeInTheDocument();
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    await vi.waitFor(() => expect(onClose).toHaveBeenCalledTimes(1));
    expect(onDelete).toHaveBeenCalledWith("local", "s1");
  });
});
