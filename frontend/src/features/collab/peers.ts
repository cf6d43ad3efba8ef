// The chats a message names: a peer read field by field (the gateway's record is never trusted by
// its shape), the session id and machine inside a handle, and how a peer is labelled.

import { isObject } from "../../shared/fields";

/** A peer of a message as the page draws it: each field a string, "" when the record lacks it. */
export type PeerView = { handle: string; title: string; agentId: string; machineName: string };

const str = (value: unknown): string => (typeof value === "string" ? value : "");

export function readPeer(value: unknown): PeerView {
  if (!isObject(value)) return { handle: "", title: "", agentId: "", machineName: "" };
  return { handle: str(value.handle), title: str(value.title), agentId: str(value.agent_id), machineName: str(value.machine_name) };
}

/** The session id of a handle: what follows the first "/", or the whole handle. */
export function handleSession(handle: string): string {
  const cut = handle.indexOf("/");
  return cut < 0 ? handle : handle.slice(cut + 1);
}

/** The machine of a handle: what precedes the first "/", or null. */
export function handleMachine(handle: string): string | null {
  const cut = handle.indexOf("/");
  return cut < 0 ? null : handle.slice(0, cut);
}

export type PeerLabel = { text: string; tooltip: string };

/**
 * "Agent · Title · machine": the agent's name, the title when it differs from the name (a title
 * equal to the name apart from case stands alone), and the machine when it is not this chat's.
 */
export function peerLabel(peer: PeerView, agentName: string, thisMachine: string): PeerLabel {
  const title = peer.title.trim();
  const otherMachine = peer.machineName !== "" && peer.machineName !== thisMachine ? peer.machineName : null;
  let text: string;
  if (title === "") text = agentName;
  else if (title.toLowerCase() === agentName.toLowerCase()) text = title;
  else text = `${agentName} · ${title}`;
  if (otherMachine !== null) text += ` · ${otherMachine}`;
  const tooltip = `${title === "" ? agentName : `${agentName} — ${title}`}${otherMachine !== null ? ` on ${otherMachine}` : ""}`;
  return { text, tooltip };
}
