// The words that name a machine and its state.

import type { HostRecord } from "../bridge/types";
import { isPhoneOrTablet } from "../bridge/platform";
import { clockTime, timeAgo } from "../../shared/time/words";
import { HEALTH_WORDS, type Health } from "./store";

/** "now", "5m", "3h", "2d". */
export function ageShort(then: number, now: number): string {
  const minutes = Math.max(0, Math.floor((now - then) / 60_000));
  if (minutes < 1) return "now";
  if (minutes < 60) return `${minutes}m`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h`;
  return `${Math.floor(hours / 24)}d`;
}

export function healthText(health: Health, lastSeen: number | undefined, now: number): string {
  const word = HEALTH_WORDS[health];
  return health === "offline" && lastSeen !== undefined ? `${word} · ${ageShort(lastSeen, now)}` : word;
}

export function lastSeenText(health: Health, lastSeen: number | undefined, now: number): string | undefined {
  if (health !== "offline" || lastSeen === undefined) return undefined;
  return `Last seen ${timeAgo(lastSeen, now)} · ${clockTime(lastSeen, now)}`;
}

function isLocal(kind: string | undefined, id: string): boolean {
  return kind === "local" || (kind === undefined && id === "local");
}

const P2P = "p2p:";

/** The name of a machine nobody named: the start of its endpoint id, marked as cut. */
export function unnamedMachine(endpointOrHostId: string): string {
  const endpoint = endpointOrHostId.startsWith(P2P) ? endpointOrHostId.slice(P2P.length) : endpointOrHostId;
  return `${endpoint.slice(0, 10)}…`;
}

/** How a machine is named everywhere on the page. */
export function machineLabel(label: string, kind: string | undefined, id: string): string {
  if (label.trim() === "") return isLocal(kind, id) ? "This machine" : unnamedMachine(id);
  if (!isLocal(kind, id)) return label;
  const word = label.trim().toLowerCase();
  return word === "local" || word === "this machine" ? "This machine" : label;
}

/** A machine's name inside a sentence: "this machine" for this computer, else its label. */
export function nameInSentence(label: string, kind: string | undefined, id: string): string {
  const name = machineLabel(label, kind, id);
  return name === "This machine" ? "this machine" : name;
}

/**
 * What a machine's gateway lacks because it is older than this app, and where to update it; null
 * for this computer, whose gateway is the one this app brought, so there is nothing to update.
 */
export function olderGatewayText(host: Pick<HostRecord, "id" | "label" | "kind">, cannot: string): string | null {
  if (isLocal(host.kind, host.id)) return null;
  const name = machineLabel(host.label, host.kind, host.id);
  return `The gateway on ${name} is older than this app and can’t ${cannot}. Update it with “Sync version” in Options › Machines.`;
}

export function locationTag(id: string, kind: string | undefined, phoneOrTablet: boolean = isPhoneOrTablet): string | undefined {
  if (phoneOrTablet) return undefined;
  return isLocal(kind, id) ? "(local)" : "(remote)";
}

export function hostLabel(hostId: string, hosts: readonly Pick<HostRecord, "id" | "label" | "kind">[]): string {
  if (hostId === "") return "";
  const host = hosts.find((h) => h.id === hostId);
  if (host !== undefined) return machineLabel(host.label, host.kind, host.id);
  if (hostId === "local") return "This machine";
  return hostId.startsWith(P2P) ? unnamedMachine(hostId) : hostId;
}
