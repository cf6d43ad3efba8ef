// How agents on one machine may start and message other agents, as the Collaboration tab reads
// and writes it: the machine whose settings show, the settings and links a gateway answers, the
// link of another machine, and the saving of a change (shown at once, rolled back on failure).

import { useQueryClient } from "@tanstack/react-query";
import { useCallback, useRef } from "react";
import { errorText } from "../../../platform/bridge/errors";
import type { HostRecord } from "../../../platform/bridge/types";
import { isConnected, type ConnectionRecord } from "../../../platform/connection/store";
import { collabSettingsQuery } from "../../../platform/gateway/queries";
import { collabSetSettings } from "../../../platform/gateway/request";
import { isObject, type Fields } from "../../../shared/fields";
import { toastError } from "../../../platform/toast";

export type Workspace = "shared" | "worktree";
export type External = "off" | "ask" | "auto";

export type CollabSettings = {
  enabled: boolean;
  global_access: boolean;
  max_children: number;
  default_workspace: Workspace;
  external: External;
};

export type CollabLink = { machine: string; machine_name: string; scoped: boolean; reachable: boolean };

const MAX_LINKS = 500;

/** The machine whose settings the tab shows: this computer, else the first connected, else the first. */
export function chosenMachine(hosts: readonly HostRecord[], conn: Readonly<Record<string, ConnectionRecord>>): HostRecord | undefined {
  return hosts.find((h) => h.kind === "local") ?? hosts.find((h) => isConnected(conn[h.id])) ?? hosts[0];
}

/** The settings object of an answer: the answer itself, or its `settings` field. */
export function settingsRecord(value: unknown): Fields | undefined {
  if (!isObject(value)) return undefined;
  return isObject(value.settings) ? value.settings : value;
}

/** The settings as the controls show them; absent values take their defaults. */
export function decodeCollabSettings(value: unknown): CollabSettings | undefined {
  const record = settingsRecord(value);
  if (record === undefined) return undefined;
  const max = record.max_children;
  return {
    enabled: record.enabled === true,
    global_access: record.global_access === true,
    max_children: typeof max === "number" && Number.isInteger(max) && max > 0 ? max : 8,
    default_workspace: record.default_workspace === "worktree" ? "worktree" : "shared",
    external: record.external === "off" || record.external === "auto" ? record.external : "ask",
  };
}

export function decodeLinks(value: unknown): CollabLink[] {
  if (!Array.isArray(value)) return [];
  return value.slice(0, MAX_LINKS).flatMap((item): CollabLink[] => {
    if (!isObject(item)) return [];
    const machine = typeof item.machine === "string" ? item.machine : "";
    const name = typeof item.machine_name === "string" ? item.machine_name : "";
    if (machine === "" && name === "") return [];
    return [{ machine, machine_name: name, scoped: item.scoped === true, reachable: item.reachable !== false }];
  });
}

/** A machine's own identity among its agents, or null when unknown. */
export function identityMachine(identity: unknown): string | null {
  return isObject(identity) && typeof identity.machine === "string" && identity.machine !== "" ? identity.machine : null;
}

/** The link to another machine: by its identity when known, else by its name. */
export function linkTo(links: readonly CollabLink[], identity: string | null, name: string): CollabLink | undefined {
  if (identity !== null) return links.find((l) => l.machine === identity);
  return links.find((l) => l.machine_name === name);
}

export type LinkHintInput = { connected: boolean; identityKnown: boolean; link: CollabLink | undefined };

/** The hint under a linked machine's switch; undefined when there is nothing to say. */
export function linkHint({ connected, identityKnown, link }: LinkHintInput): string | undefined {
  if (!connected) return link !== undefined ? "Linked; connect it to change that." : "Connect it to link it.";
  if (!identityKnown) return "Checking the machine…";
  if (link === undefined) return "Off: agents here don’t see it.";
  if (!link.scoped) return "Linked with its full pairing; updating…";
  if (!link.reachable) return "Linked, but the last call to it didn’t answer.";
  return undefined;
}

/**
 * Saves a change of one machine's settings. The merged settings show at once; the answer of the
 * latest save replaces them; a failure puts the changed keys back, but only for the latest save,
 * so that a later change still in flight is not undone.
 */
export function useSaveCollabSettings(hostId: string): (change: Partial<CollabSettings>) => Promise<void> {
  const client = useQueryClient();
  const latest = useRef(0);
  return useCallback(
    async (change: Partial<CollabSettings>) => {
      const { queryKey } = collabSettingsQuery(hostId);
      const id = ++latest.current;
      await client.cancelQueries({ queryKey, exact: true });
      const previous = settingsRecord(client.getQueryData(queryKey)) ?? {};
      const merged: Fields = { ...previous, ...change };
      client.setQueryData(queryKey, merged);
      try {
        const answer = settingsRecord(await collabSetSettings(hostId, merged));
        if (id === latest.current && answer !== undefined) client.setQueryData(queryKey, answer);
      } catch (error) {
        if (id === latest.current) {
          client.setQueryData(queryKey, (current: unknown) => {
            const now = settingsRecord(current) ?? {};
            const restored: Fields = { ...now };
            for (const key of Object.keys(change)) {
              if (key in previous) restored[key] = previous[key];
              else delete restored[key];
            }
            return restored;
          });
        }
        toastError(`Couldn’t save: ${errorText(error)}`);
      }
    },
    [client, hostId],
  );
}
