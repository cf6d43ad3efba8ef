// Signing an agent in from inside an agent menu: a way back to the list and the agent's sign-in
// card, its first login flow started at once. Re-checking asks the machine again for its agents'
// status, its agent list and its model catalogues, so the menu shows the agent ready once it is.

import { ArrowLeft } from "lucide-react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { errorText } from "../../../platform/bridge/errors";
import { refreshAgentQueries, vozozorStatusQuery } from "../../../platform/gateway/queries";
import { decodeSetupRows } from "../../../model/agents/setup/model";
import { Spinner } from "../../../ui/controls/indicators";
import { SignInCard } from "./SignInCard";

export type AgentSignInViewProps = {
  hostId: string;
  vozozor: string;
  onBack: () => void;
};

export function AgentSignInView({ hostId, vozozor, onBack }: AgentSignInViewProps) {
  const client = useQueryClient();
  const status = useQuery(vozozorStatusQuery(hostId));
  const row = status.data === undefined ? undefined : decodeSetupRows(status.data).find((r) => r.vozozor === vozozor);
  return (
    <div
      className="flex max-h-[70vh] w-[400px] max-w-[90vw] flex-col gap-2 overflow-y-auto p-2"
      data-agent-sign-in={vozozor}
      // The menu around this view picks items by typed letters and keeps Tab to itself; here the
      // keys belong to the card's fields.
      onKeyDown={(event) => {
        if (event.key !== "Escape") event.stopPropagation();
      }}
    >
      <button type="button" onClick={onBack} className="flex items-center gap-1 self-start rounded-md px-1 text-[12.5px] text-cx-text-2 hover:bg-cx-chip hover:text-cx-text">
        <ArrowLeft aria-hidden="true" className="size-3.5" />
        Agents
      </button>
      {row !== undefined ? (
        <SignInCard hostId={hostId} row={row} onRecheck={() => refreshAgentQueries(client, hostId)} rechecking={status.isFetching} autoStart />
      ) : status.isPending ? (
        <p className="flex items-center gap-2 text-[12.5px] text-cx-text-3">
          <Spinner /> Checking the agent…
        </p>
      ) : (
        <p className="text-[12.5px] text-cx-red">{status.error != null ? errorText(status.error) : "This machine no longer lists this agent."}</p>
      )}
    </div>
  );
}
