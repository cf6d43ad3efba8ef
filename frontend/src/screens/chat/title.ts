// The title the chat screen shows. A rename made elsewhere (the chat list) shows at once, before
// the gateway reports it; from then on the gateway's title wins again whenever it changes.

export type TitleMemory = { row: string | null; gateway: string | null; shown: string | null };

const set = (t: string | null | undefined): string | null => (typeof t === "string" && t.trim() !== "" ? t : null);

export function nextTitle(previous: TitleMemory | null, rowTitle: string | null | undefined, gatewayTitle: string | null | undefined): TitleMemory {
  const row = set(rowTitle);
  const gateway = set(gatewayTitle);
  if (previous === null) return { row, gateway, shown: gateway ?? row };
  if (previous.row === row && previous.gateway === gateway) return previous;
  const shown = previous.gateway === gateway && row !== null && row !== gateway ? row : (gateway ?? row);
  return { row, gateway, shown };
}

export function displayTitle(memory: TitleMemory): string {
  const t = memory.shown?.trim() ?? "";
  return t === "" ? "New chat" : t;
}
