// What a message's latest receipt says to the user: one line under the bubble, or nothing once it
// was delivered.

import { isObject } from "../../shared/fields";
import type { Receipt } from "../../model/transcript/types";

export type DeliveryKind = "pending" | "paused" | "uncertain" | "failed";
export type DeliveryStatus = { kind: DeliveryKind; label: string; reason: string | null };

const WAITING: Record<string, { kind: DeliveryKind; label: string }> = {
  turn: { kind: "pending", label: "Waiting for this turn to finish" },
  paused: { kind: "paused", label: "Reception paused" },
  approval: { kind: "pending", label: "Waiting for an approval" },
  pull: { kind: "pending", label: "Waiting to be picked up" },
  offline: { kind: "pending", label: "Waiting for its machine" },
};

const reasonOf = (receipt: Receipt): string | null => {
  const reason = typeof receipt.reason === "string" ? receipt.reason.trim() : "";
  return reason === "" ? null : reason;
};

/** The line a receipt shows; null for no receipt, a delivered one, or a state this page does not know. */
export function deliveryStatus(receipt: Receipt | null | undefined): DeliveryStatus | null {
  if (receipt == null) return null;
  switch (receipt.state) {
    case "failed":
      return { kind: "failed", label: "Not delivered", reason: reasonOf(receipt) };
    case "uncertain":
      return { kind: "uncertain", label: "Delivery unconfirmed", reason: reasonOf(receipt) };
    case "queued":
    case "submitting": {
      const waiting = typeof receipt.waiting === "string" ? WAITING[receipt.waiting] : undefined;
      if (waiting !== undefined) return { ...waiting, reason: null };
      return { kind: "pending", label: receipt.state === "submitting" ? "Sending…" : "Queued", reason: null };
    }
    default:
      return null;
  }
}

/** A receipt read from a gateway's answer: it needs a string `message_id` and `state`. */
export function readReceipt(value: unknown): Receipt | null {
  if (!isObject(value) || typeof value.message_id !== "string" || typeof value.state !== "string") return null;
  const receipt: Receipt = { message_id: value.message_id, state: value.state };
  for (const key of ["waiting", "reason", "request_id"] as const) if (typeof value[key] === "string") receipt[key] = value[key];
  return receipt;
}

/** The request id to reuse when sending a message again: the receipt's, when it names one. */
export function receiptRequestId(receipt: Receipt | null | undefined): string | null {
  const id = receipt?.request_id;
  return typeof id === "string" && id !== "" ? id : null;
}
