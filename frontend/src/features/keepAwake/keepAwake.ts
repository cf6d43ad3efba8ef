// Keep-awake of a machine: the gateway can stop its machine from sleeping while chats run. The
// machine card shows the mode and a one-line status composed here.

import { queryOptions, useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { errorText } from "../../platform/bridge/errors";
import { systemSetKeepAwake, systemStatus } from "../../platform/gateway/request";
import { isObject } from "../../shared/fields";
import { toastError } from "../../platform/toast";

export type KeepAwakeMode = "while_agents_run" | "always" | "never";

export type KeepAwakeStatus = {
  mode: KeepAwakeMode;
  holding: boolean;
  running: number;
  reason: string | null;
  on_battery: boolean;
};

export const KEEP_AWAKE_MODES: ReadonlyArray<{ value: KeepAwakeMode; label: string }> = [
  { value: "while_agents_run", label: "While agents run" },
  { value: "always", label: "Always" },
  { value: "never", label: "Never" },
];

export const KEEP_AWAKE_TOOLTIP = "Keeps the machine from idle sleep while chats work; released two minutes after the last one ends.";

const isMode = (value: unknown): value is KeepAwakeMode => KEEP_AWAKE_MODES.some((m) => m.value === value);

/** The `keep_awake` object of a gateway's answer, or null when it is missing or not one. */
export function decodeKeepAwake(value: unknown): KeepAwakeStatus | null {
  if (!isObject(value) || !isMode(value.mode)) return null;
  const running = typeof value.running === "number" && Number.isFinite(value.running) && value.running > 0 ? Math.floor(value.running) : 0;
  const reason = typeof value.reason === "string" && value.reason.trim() !== "" ? value.reason.trim() : null;
  return { mode: value.mode, holding: value.holding === true, running, reason, on_battery: value.on_battery === true };
}

/** The status line of a machine's keep-awake. */
export function keepAwakeText(status: KeepAwakeStatus): string {
  const chats = status.running === 1 ? "1 chat running" : `${status.running} chats running`;
  let text: string;
  if (status.holding) text = status.running > 0 ? `Keeping awake · ${chats}` : "Keeping awake";
  else if (status.reason !== null) text = `Can't keep awake: ${status.reason}`;
  else text = status.mode === "never" ? "Not keeping awake" : "Keeps awake while agents run";
  if (status.on_battery && status.mode !== "never") text += " · Sleeps if the lid closes";
  return text;
}

type SystemStatus = Record<string, unknown>;

export const systemStatusQuery = (host: string) =>
  queryOptions({
    queryKey: ["system-status", host],
    queryFn: async (): Promise<SystemStatus> => {
      const answer: unknown = await systemStatus(host);
      return isObject(answer) ? answer : {};
    },
    refetchInterval: 15_000,
    staleTime: 0,
    retry: false,
  });

/** A machine's keep-awake status (null until known or when its gateway reports none) and the mode control. */
export function useKeepAwake(host: string) {
  const client = useQueryClient();
  const query = useQuery(systemStatusQuery(host));
  const status = decodeKeepAwake(query.data?.keep_awake);
  const change = useMutation({
    mutationFn: (mode: KeepAwakeMode) => systemSetKeepAwake(host, { mode }),
    onSuccess: (answer) => {
      if (decodeKeepAwake(answer) === null) return;
      client.setQueryData<SystemStatus>(systemStatusQuery(host).queryKey, (previous) => ({ ...(previous ?? {}), keep_awake: answer }));
    },
    onError: (error) => toastError(`Couldn't change keep-awake: ${errorText(error)}`),
  });
  return { status, setMode: (mode: KeepAwakeMode) => change.mutate(mode), saving: change.isPending };
}
