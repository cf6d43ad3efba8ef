// The shell events about the account and the site, fanned out to the page's subscribers.
//
//   const stop = onAccountChanged((status) => client.setQueryData(["account"], status));

import { fanOut } from "./fanout";
import { inShell, listen } from "./ipc";
import type { AccountMachines, AccountStatus, BackendConfig } from "./types";

const nothing = () => {};

/**
 * Listens to "backend-changed" for one caller. The returned function stops listening, also when
 * it is called before the listening has started.
 */
export function onBackendChanged(callback: (config: BackendConfig) => void): () => void {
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
  listen<BackendConfig>("backend-changed", callback).then(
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
function sharedEvent<T>(name: string): (callback: (payload: T) => void) => () => void {
  const subscribers = new Set<(payload: T) => void>();
  let listening: Promise<unknown> | null = null;

  const deliver = (payload: T) => fanOut([...subscribers], payload, (fn) => subscribers.has(fn));

  return (callback) => {
    if (!inShell) return nothing;
    // Each subscription is its own entry, even for the same function given twice.
    const entry = (payload: T) => callback(payload);
    subscribers.add(entry);
    if (listening === null) {
      listening = listen<T>(name, deliver).catch(() => {
        // Forgotten, so that the next subscriber tries again.
        listening = null;
      });
    }
    return () => {
      subscribers.delete(entry);
    };
  };
}

export const onAccountChanged: (callback: (status: AccountStatus) => void) => () => void =
  sharedEvent<AccountStatus>("account-changed");

export const onAccountMachinesChanged: (callback: (machines: AccountMachines) => void) => () => void =
  sharedEvent<AccountMachines>("account-machines-changed");
