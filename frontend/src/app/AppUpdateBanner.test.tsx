import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { shell } from "../test/shellDouble";
import { Toaster } from "../platform/toast";
import { AppUpdateBanner } from "./AppUpdateBanner";
import { resetAppUpdater } from "../model/updates/appUpdate";
import { UpdateAppButton } from "../features/updates";

function updater(offer: unknown) {
  const double = shell();
  double.handle("plugin:updater|check", () => offer);
  double.handle("plugin:updater|download_and_install", () => null);
  double.handle("plugin:resources|close", () => null);
  return double;
}

const OFFER = { rid: 3, version: "0.3.0", currentVersion: "0.2.0", date: null, body: null };

beforeEach(() => {
  resetAppUpdater(true);
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe("AppUpdateBanner", () => {
  it("offers the restart once ready; Later hides it until a manual check finds it ready again", async () => {
    updater(OFFER);
    render(
      <>
        <AppUpdateBanner />
        <UpdateAppButton />
        <Toaster />
      </>,
    );
    expect(await screen.findByText("Update ready (v0.3.0)")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Later" }));
    expect(screen.queryByText("Update ready (v0.3.0)")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Update app" }));
    expect(await screen.findByText("Update downloaded — restart from the banner")).toBeInTheDocument();
    expect(screen.getByText("Update ready (v0.3.0)")).toBeInTheDocument();
  });

  it("says so when the restart fails", async () => {
    const double = updater(OFFER);
    double.handle("plugin:process|restart", () => {
      throw "not allowed";
    });
    render(
      <>
        <AppUpdateBanner />
        <Toaster />
      </>,
    );
    fireEvent.click(await screen.findByRole("button", { name: "Restart to update" }));
    expect(await screen.findByText("Couldn't restart — quit and reopen Kestrane to finish updating")).toBeInTheDocument();
    expect(console.warn).toHaveBeenCalledWith("relaunch failed", "not allowed");
  });

  it.each([
    ["nothing offered", null, "Already on the latest app"],
    ["no updater", "fail", "Updater unavailable (unsigned dev build?)"],
  ])("the manual check with %s", async (_name, offer, text) => {
    const double = updater(offer);
    if (offer === "fail") {
      double.handle("plugin:updater|check", () => {
        throw "updater not available";
      });
    }
    render(
      <>
        <UpdateAppButton />
        <Toaster />
      </>,
    );
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Update app" })));
    expect(await screen.findByText(text)).toBeInTheDocument();
    await waitFor(() => expect(screen.getByRole("button", { name: "Update app" })).toBeEnabled());
  });
});
