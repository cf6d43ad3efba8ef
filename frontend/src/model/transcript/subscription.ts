// The gateway's notifications for one subscription ("snapshot", "replay", "event", "detached"),
// checked and decoded from a gateway event item. Anything malformed decodes to nothing.

import type { GatewayEventItem } from "../../platform/gateway/events";
import type { EventRecord, Json } from "./types";
import { isObject } from "../../shared/fields";

type Fields = Record<string, unknown>;

const isNumber = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);

export type SubscriptionNotification =
  | { method: "snapshot"; params: { subscription_id: string; event_seq: number; session: Json } & Fields }
  | { method: "replay"; params: { subscription_id: string; events: EventRecord[]; high_water_seq: number } & Fields }
  | { method: "event"; params: { subscription_id: string; event: EventRecord; seq: number } & Fields }
  | { method: "detached"; params: { subscription_id: string; reason: string } };

export function decodeSubscriptionNotification(item: Pick<GatewayEventItem, "method" | "params">): SubscriptionNotification | undefined {
  const params = item.params;
  if (!isObject(params) || typeof params.subscription_id !== "string") return undefined;
  switch (item.method) {
    case "snapshot":
      if (!isNumber(params.event_seq)) return undefined;
      return { method: "snapshot", params: params as Extract<SubscriptionNotification, { method: "snapshot" }>["params"] };
    case "replay":
      if (!Array.isArray(params.events) || !isNumber(params.high_water_seq)) return undefined;
      return { method: "replay", params: params as Extract<SubscriptionNotification, { method: "replay" }>["params"] };
    case "event":
      if (!isObject(params.event) || !isNumber(params.seq)) return undefined;
      return { method: "event", params: params as Extract<SubscriptionNotification, { method: "event" }>["params"] };
    case "detached":
      return {
        method: "detached",
        params: { subscription_id: params.subscription_id, reason: typeof params.reason === "string" ? params.reason : "unknown" },
      };
    default:
      return undefined;
  }
}
