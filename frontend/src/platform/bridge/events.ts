// The shell events about the account and the site, fanned out to the page's subscribers.
//
//   const stop = onAccountChanged((status) => client.setQueryData(["account"], status));

import { decodeAccountMachines, decodeAccountStatus, decodeBackendConfig } from "./accountDecode";
import { fanOut } from "./fanout";
import { inShell, listen } from "./ipc";
import type { AccountMachines, AccountStatus, BackendConfig } from "./types";

/** Told that an event came whose payload could not be read: only that the value changed. */
export type UnreadableEvent = () => void;

/** The decoded payload, or nothing when the decoder refuses it. */
function readWith<T>(decode: (value: unknown) => T, payload: unknown): { value: T } | undefined {
  try {
    return { value: decode(payload) };
  } catch {
    return undefined;
  }
}

const nothing = () => {};

/**
 * Listens to "backend-changed" for one caller. The returned function stops listening, also when
 * it is called before the listening has started.
 */
export function onBackendChanged(callback: (config: BackendConfig) => void, unreadable: UnreadableEvent = nothing): () => void {
  if (!inShell) return nothing;
  let stop: (() => void) | null = null;
  let stopped = false;
  const quietly = (fn: () => void) => {
    try {
      fn();
    } catch {
      // Stopping a listener that is already gone is not worth a report.
    }
  };
  listen("backend-changed", (payload) => {
    const read = readWith(decodeBackendConfig, payload);
    if (read === undefined) unreadable();
    else callback(read.value);
  }).then(
    (unlisten) => {
      if (stopped) quietly(unlisten);
      else stop = unlisten;
    },
    () => {},
  );
  return () => {
    stopped = true;
    if (stop !== null) quietly(stop);
    stop = null;
  };
}

/**
 * One listener per event for the whole page, shared by every subscriber. Subscribers are called in
 * the order they subscribed; one that throws does not keep the event from those after it.
 */
function sharedEvent<T>(name: string, decode: (value: unknown) => T): (callback: (payload: T) => void, unreadable?: UnreadableEvent) => () => void {
  const subscribers = new Set<(payload: { value: T } | undefined) => void>();
  let listening: Promise<unknown> | null = null;

  const deliver = (payload: unknown) => fanOut([...subscribers], readWith(decode, payload), (fn) => subscribers.has(fn));

  return (callback, unreadable = nothing) => {
    if (!inShell) return nothing;
    // Each subscription is its own entry, even for the same function given twice.
    const entry = (read: { value: T } | undefined) => (read === undefined ? unreadable() : callback(read.value));
    subscribers.add(entry);
    if (listening === null) {
      listening = listen(name, deliver).catch(() => {
        // Forgotten, so that the next subscriber tries again.
        listening = null;
      });
    }
    return () => {
      subscribers.delete(entry);
    };
  };
}

export const onAccountChanged: (callback: (status: AccountStatus) => void, unreadable?: UnreadableEvent) => () => void =
  sharedEvent("account-changed", decodeAccountStatus);

export const onAccountMachinesChanged: (callback: (machines: AccountMachines) => void, unreadable?: UnreadableEvent) => () => void =
  sharedEvent("account-machines-changed", decodeAccountMachines);
