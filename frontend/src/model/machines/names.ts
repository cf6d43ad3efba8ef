// The names under which editors reach saved machines over SSH ("<name>.kest"): lower-case DNS
// labels made from the machines' labels, unique among the saved machines.

import { useEffect, useRef } from "react";
import { editorSetMachines } from "../../platform/bridge/commands";
import { isPhoneOrTablet } from "../../platform/bridge/platform";
import type { NetMachine } from "../../platform/bridge/types";
import { flushPendingPairings, type SavedGateway } from "./savedGateways";

const LABEL_MAX = 63;
const trimHyphens = (text: string) => text.replace(/^-+|-+$/g, "");

export function machineSlug(label: string): string {
  let out = "";
  let gap = false;
  for (const ch of label) {
    if (/^[A-Za-z0-9]$/.test(ch)) {
      if (gap && out !== "") out += "-";
      out += ch.toLowerCase();
      gap = false;
    } else {
      gap = true;
    }
  }
  const slug = trimHyphens(trimHyphens(out).slice(0, LABEL_MAX));
  return slug === "" ? "machine" : slug;
}

/** The slugs of the labels, in order, made unique with -2, -3, ... (each within 63 characters). */
export function machineNames(gateways: readonly Pick<SavedGateway, "id" | "label">[]): NetMachine[] {
  const taken = new Set<string>();
  return gateways.map((gateway) => {
    const slug = machineSlug(gateway.label);
    let name = slug;
    for (let n = 2; taken.has(name); n++) {
      const suffix = `-${n}`;
      name = `${trimHyphens(slug.slice(0, LABEL_MAX - suffix.length))}${suffix}`;
    }
    taken.add(name);
    return { host_id: gateway.id, name };
  });
}

/** Why a machine cannot be renamed to `label`, or undefined when it can. */
export function validateMachineName(gateways: readonly SavedGateway[], id: string, label: string): string | undefined {
  if (label.trim() === "") return "A machine needs a name.";
  const slug = machineSlug(label);
  const others = machineNames(gateways.filter((g) => g.id !== id));
  return others.some((m) => m.name === slug) ? `Another machine is already ${slug}.kest.` : undefined;
}

const SETTLE_MS = 400;

/** Keeps the editor bridge's SSH names in step with the saved machines (not on phones and tablets). */
export function useMachineNamesForEditors(gateways: readonly SavedGateway[], enabled: boolean = !isPhoneOrTablet): void {
  const sent = useRef<string | null>(null);
  const names = machineNames(gateways);
  const signature = JSON.stringify(gateways.map((g, i) => [g.id, names[i]?.name, g.pairedAt ?? 0]));
  useEffect(() => {
    if (!enabled || signature === sent.current) return;
    let live = true;
    const timer = setTimeout(() => {
      void (async () => {
        try {
          await flushPendingPairings();
          await editorSetMachines(JSON.parse(signature).map(([host_id, name]: [string, string]) => ({ host_id, name })));
          if (live) sent.current = signature;
        } catch (error) {
          console.warn("editor_set_machines failed", error);
        }
      })();
    }, SETTLE_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [enabled, signature]);
}
