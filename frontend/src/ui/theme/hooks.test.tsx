import { act, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ColorTheme } from "./ColorTheme";
import { useTheme } from "./hooks";
import type { Appearance } from "../../platform/theme/theme";
import { installColorScheme, type ColorScheme } from "../../platform/theme/testing";

const root = document.documentElement;
let scheme: ColorScheme;

beforeEach(() => {
  scheme = installColorScheme(false);
});

afterEach(() => {
  scheme.uninstall();
  root.removeAttribute("data-theme");
});

function ThemeWord() {
  return <p>{useTheme()}</p>;
}

function Page({ appearance }: { appearance: Appearance }) {
  return (
    <ColorTheme appearance={appearance}>
      <ThemeWord />
    </ColorTheme>
  );
}

describe("ColorTheme and useTheme", () => {
  it("re-themes on a setting change and on a desktop change only while the setting is system", async () => {
    const view = render(<Page appearance="system" />);
    expect(root.getAttribute("data-theme")).toBe("light");
    expect(screen.getByText("light")).toBeInTheDocument();

    await act(async () => scheme.setDark(true));
    expect(root.getAttribute("data-theme")).toBe("dark");
    expect(screen.getByText("dark")).toBeInTheDocument();

    // A fixed choice wins over the desktop from now on.
    view.rerender(<Page appearance="light" />);
    await act(async () => scheme.setDark(false));
    await act(async () => scheme.setDark(true));
    expect(root.getAttribute("data-theme")).toBe("light");
    expect(screen.getByText("light")).toBeInTheDocument();
    expect(scheme.listenerCount()).toBe(0);

    // Back to system: picks up the desktop's current preference at once.
    view.rerender(<Page appearance="system" />);
    await act(async () => {});
    expect(screen.getByText("dark")).toBeInTheDocument();

    view.unmount();
    expect(scheme.listenerCount()).toBe(0);
  });

  it("sees changes of the attribute made outside React", async () => {
    render(<ThemeWord />);
    expect(screen.getByText("light")).toBeInTheDocument();
    await act(async () => {
      root.setAttribute("data-theme", "dark");
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(screen.getByText("dark")).toBeInTheDocument();
  });
});
