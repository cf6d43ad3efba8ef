import { render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { ErrorBoundary, ScreenFailed } from "./ErrorBoundary";

function Screen({ broken, name }: { broken: boolean; name: string }) {
  if (broken) throw new Error(`cannot draw ${name}`);
  return <p>{name} drawn</p>;
}

describe("a screen that fails to draw", () => {
  it("shows its notice beside the rest, and another screen draws again", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const page = (view: string, broken: boolean) => (
      <>
        <nav>sidebar stays</nav>
        <ErrorBoundary resetKey={view} fallback={<ScreenFailed />}>
          <Screen broken={broken} name={view} />
        </ErrorBoundary>
      </>
    );
    const { rerender } = render(page("chat", true));
    expect(screen.getByRole("alert")).toHaveTextContent("This screen couldn't be shown.");
    expect(screen.getByText("sidebar stays")).toBeInTheDocument();
    // The same view stays on its notice; another one is drawn afresh.
    rerender(page("chat", false));
    expect(screen.getByRole("alert")).toBeInTheDocument();
    rerender(page("archived", false));
    expect(screen.getByText("archived drawn")).toBeInTheDocument();
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
