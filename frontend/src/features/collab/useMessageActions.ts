// What a chat does with its agent-to-agent messages: reply through the composer, send again with
// the same request id (so the gateway can drop a duplicate), ask for the delivery state, and send
// a fresh copy.

import { useMemo } from "react";
import type { Destination } from "../../model/drafts/content";
import type { AgentMessageEntry, Receipt } from "../../model/transcript/types";
import { errorText } from "../../platform/bridge/errors";
import { collabMessageStatus, collabSend, newMessageId } from "../../platform/gateway/request";
import { toast, toastError } from "../../platform/toast";
import { isObject } from "../../shared/fields";
import { deliveryStatus, readReceipt, receiptRequestId } from "./delivery";
import { readPeer } from "./peers";

export type MessageActions = {
  reply(entry: AgentMessageEntry): void;
  /** Resolves true once the gateway took the message. */
  retry(entry: AgentMessageEntry): Promise<boolean>;
  /** The receipt the gateway holds now, or null when it could not say. */
  check(entry: AgentMessageEntry): Promise<Receipt | null>;
  sendCopy(entry: AgentMessageEntry): Promise<boolean>;
};

export type MessageActionsInput = {
  hostId: string;
  sessionId: string;
  /** Points the composer at another chat. */
  setDestination(destination: Destination): void;
};

export function makeMessageActions({ hostId, sessionId, setDestination }: MessageActionsInput): MessageActions {
  const send = async (entry: AgentMessageEntry, requestId: string): Promise<boolean> => {
    try {
      await collabSend(hostId, {
        session_id: sessionId,
        to: readPeer(entry.to).handle,
        text: entry.text,
        reply_to: entry.replyTo ?? null,
        request_id: requestId,
        report: false,
      });
      return true;
    } catch (error) {
      toastError(`Couldn’t send: ${errorText(error)}`);
      return false;
    }
  };
  return {
    reply(entry) {
      const from = readPeer(entry.from);
      setDestination({
        handle: from.handle,
        title: from.title,
        agent_id: from.agentId,
        machine_name: from.machineName === "" ? null : from.machineName,
        reply_to: entry.messageId ?? null,
      });
    },
    retry: (entry) => send(entry, receiptRequestId(entry.delivery) ?? newMessageId()),
    sendCopy: (entry) => send(entry, newMessageId()),
    async check(entry) {
      if (entry.messageId === undefined) return null;
      let result: unknown;
      try {
        result = await collabMessageStatus(hostId, sessionId, entry.messageId);
      } catch (error) {
        toastError(`Couldn’t check: ${errorText(error)}`);
        return null;
      }
      // The answer is the receipt; one held under `receipt` is read as well.
      const receipt = readReceipt(result) ?? (isObject(result) ? readReceipt(result.receipt) : null);
      toast(deliveryStatus(receipt)?.label ?? "Delivered");
      // An answer without a receipt says the message arrived: the row says so too.
      return receipt ?? { message_id: entry.messageId, state: "delivered" };
    },
  };
}

/** The actions of one chat, made once for it. */
export function useMessageActions(input: MessageActionsInput): MessageActions {
  const { hostId, sessionId, setDestination } = input;
  return useMemo(() => makeMessageActions({ hostId, sessionId, setDestination }), [hostId, sessionId, setDestination]);
}
