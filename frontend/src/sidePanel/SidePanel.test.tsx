import { fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { installMedia } from "../test/media";
import { ActionMenu } from "../ui/ActionMenu";
import { SidePanel } from "./SidePanel";

let restore = () => {};
afterEach(() => restore());

function renderOverlay(onDismiss: () => void, onPick: () => void) {
  return render(
    <>
      <button type="button">Elsewhere</button>
      <SidePanel
        overlay
        onDismiss={onDismiss}
        subAgents={[]}
        usage={null}
        startedAtMs={null}
        lastActivityMs={null}
        ended={false}
        parent={null}
        children={[]}
        before={<ActionMenu trigger={<button type="button">Review with…</button>} items={[{ label: "Agent B", onSelect: onPick }]} />}
      />
    </>,
  );
}

describe("SidePanel as an overlay", () => {
  it("stays open while a menu opened from it is used, and closes on a press outside it", async () => {
    restore = installMedia({ narrow: false });
    const onDismiss = vi.fn();
    const onPick = vi.fn();
    renderOverlay(onDismiss, onPick);

    fireEvent.pointerDown(screen.getByText("Review with…"), { button: 0, ctrlKey: false });
    const item = await screen.findByRole("menuitem", { name: "Agent B" });
    // The menu is portalled out of the panel's element.
    expect(screen.getByRole("complementary", { name: "Chat details" }).contains(item)).toBe(false);
    fireEvent.pointerDown(item, { button: 0 });
    fireEvent.click(item);
    expect(onPick).toHaveBeenCalledTimes(1);
    expect(onDismiss).not.toHaveBeenCalled();

    fireEvent.pointerDown(screen.getByText("Elsewhere"), { button: 0 });
    expect(onDismiss).toHaveBeenCalledTimes(1);
  });
});
