import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { accountQuery, backendQuery } from "../../platform/gateway/queries";
import { shell } from "../../test/shellDouble";
import { TooltipProvider } from "../../ui/controls/Tooltip";
import { INCOMPLETE_PAIRING, labelPlaceholder, PairingForm, pairingPreview, type PairingFormProps } from "./PairingForm";
import { PASTE_WHOLE_STRING } from "../../model/machines/pairing";
import { savedGateways, savedGatewaysStore } from "../../model/machines/savedGateways";

const pairingOf = (value: unknown) =>
  `kestranep2p1:${btoa(JSON.stringify(value)).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "")}`;
const ID = "0123456789abcdef0123456789";
const OURS = "https://relay.kestrane.example";
const viaOurs = pairingOf({ id: ID, relays: [OURS], token: "t" });
const viaOwn = pairingOf({ id: ID, relays: ["https://relay.home.example"], token: "t" });

function mount(props: Partial<PairingFormProps> = {}, { account = { state: "signed_out", reason: null } as unknown } = {}) {
  const double = shell();
  double.handle("account_status", () => account);
  double.handle("backend_config", () => ({
    site_origin: { value: "https://site.example", source: "default", fallback: "https://site.example" },
    relay_url: { value: OURS, source: "default", fallback: OURS },
  }));
  double.handle("pairing_save", () => null);
  const onAdd = vi.fn();
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={client}>
      <TooltipProvider>{children}</TooltipProvider>
    </QueryClientProvider>
  );
  render(<PairingForm variant="options" onAdd={onAdd} {...props} />, { wrapper });
  return { double, onAdd, client };
}

const field = () => screen.getByRole("textbox", { name: "Pairing string" });
const labelField = () => screen.getByRole("textbox", { name: /Label/ });
const connect = () => screen.getByRole("button", { name: "Connect" });

beforeEach(() => savedGatewaysStore.setState({ gateways: [] }));

describe("pairing form texts", () => {
  it.each([
    { name: "blank", text: "  ", preview: null, placeholder: "Defaults to the machine's ID" },
    { name: "half pasted", text: viaOurs.slice(0, 20), preview: INCOMPLETE_PAIRING, placeholder: "Defaults to the machine's ID" },
    { name: "whole", text: viaOurs, preview: `Machine 0123456789abcdef… via ${OURS}`, placeholder: "0123456789…" },
    { name: "no relay in it", text: pairingOf({ id: ID, relays: [], token: "t" }), preview: "Machine 0123456789abcdef… via relay", placeholder: "0123456789…" },
  ])("$name", ({ text, preview, placeholder }) => {
    expect(pairingPreview(text)).toBe(preview);
    expect(labelPlaceholder(text)).toBe(placeholder);
  });
});

describe("PairingForm", () => {
  it("saves a pairing, reports the new machine and empties both fields", async () => {
    const { double, onAdd } = mount();
    expect(connect()).toBeDisabled();
    fireEvent.change(field(), { target: { value: ` ${viaOwn}\n` } });
    fireEvent.change(labelField(), { target: { value: " Build box " } });
    fireEvent.click(connect());
    await waitFor(() => expect(onAdd).toHaveBeenCalledTimes(1));
    const gateway = { id: `p2p:${ID}`, label: "Build box", addr: ID };
    expect(onAdd).toHaveBeenCalledWith(gateway);
    expect(double.callsOf("pairing_save")).toEqual([{ hostId: `p2p:${ID}`, pairing: viaOwn }]);
    expect(savedGateways()).toEqual([{ ...gateway, pairedAt: expect.any(Number) }]);
    expect(field()).toHaveValue("");
    expect(labelField()).toHaveValue("");
  });

  it.each([
    { name: "a text without the prefix shows the check's message", text: viaOwn.slice(13), fail: false, error: PASTE_WHOLE_STRING },
    { name: "a refused save shows the native error", text: viaOwn, fail: true, error: "the pairings file is read-only" },
  ])("$name, saves nothing, and an edit clears the error", async ({ text, fail, error }) => {
    const { double, onAdd } = mount();
    if (fail)
      double.handle("pairing_save", () => {
        throw "the pairings file is read-only";
      });
    fireEvent.change(field(), { target: { value: text } });
    fireEvent.click(connect());
    expect(await screen.findByRole("alert")).toHaveTextContent(error);
    expect(onAdd).not.toHaveBeenCalled();
    expect(savedGateways()).toEqual([]);
    expect(field()).toHaveValue(text);
    fireEvent.change(labelField(), { target: { value: "x" } });
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each([
    { name: "signed out, pairing through the product's relay", text: viaOurs, offer: true, account: { state: "signed_out", reason: null }, prompt: true },
    { name: "signed out, text not decodable yet", text: "kestranep2p1:abc", offer: true, account: { state: "signed_out", reason: null }, prompt: true },
    { name: "signed out, self-hosted relay", text: viaOwn, offer: true, account: { state: "signed_out", reason: null }, prompt: false },
    { name: "sign-in offer turned off", text: viaOurs, offer: false, account: { state: "signed_out", reason: null }, prompt: false },
  ])("relay sign-in prompt: $name", async ({ text, offer, account, prompt }) => {
    const { client } = mount({ offerSignIn: offer }, { account });
    fireEvent.change(field(), { target: { value: text } });
    // Both answers must have arrived before the absence of the prompt means anything.
    await waitFor(() => {
      expect(client.getQueryData(backendQuery().queryKey)).toBeDefined();
      // Turned off, nothing asks for the account at all.
      if (offer) expect(client.getQueryData(accountQuery().queryKey)).toBeDefined();
    });
    if (prompt) expect(await screen.findByRole("button", { name: "Sign in" })).toBeInTheDocument();
    else expect(screen.queryByRole("button", { name: "Sign in" })).toBeNull();
  });

  it("phone variant: title, label field first, a live preview and Cancel", async () => {
    const onCancel = vi.fn();
    mount({ variant: "phone", onCancel, offerSignIn: false });
    expect(screen.getByRole("heading", { name: "Connect a machine" })).toBeInTheDocument();
    const [first] = screen.getAllByRole("textbox");
    expect(first).toBe(labelField());
    fireEvent.change(field(), { target: { value: viaOurs.slice(0, 30) } });
    expect(screen.getByTestId("pairing-preview")).toHaveTextContent(INCOMPLETE_PAIRING);
    fireEvent.change(field(), { target: { value: viaOurs } });
    expect(screen.getByTestId("pairing-preview")).toHaveTextContent("Machine 0123456789abcdef… via");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(onCancel).toHaveBeenCalledTimes(1);
  });
});
