// The form that connects one Slack token, shared by the composer's Slack card and the integration
// settings.

import { useQueryClient } from "@tanstack/react-query";
import { slackConnect } from "../../platform/bridge/commands";
import { errorText, slackError } from "../../platform/bridge/errors";
import { openExternal } from "../../platform/bridge/links";
import type { SlackStatus } from "../../platform/bridge/types";
import { LinkButton } from "../controls/Button";
import { TokenForm } from "../controls/TokenForm";
import { setSlackStatus, slackAppManifestUrl } from "../../model/slack/status";

export type SlackTokenKind = "user" | "bot";

export type SlackTokenFormProps = {
  kind: SlackTokenKind;
  onConnected?: (status: SlackStatus) => void;
  showCreateApp?: boolean;
};

const LABELS: Record<SlackTokenKind, string> = { user: "Slack user token", bot: "Slack bot token" };
const PLACEHOLDERS: Record<SlackTokenKind, string> = { user: "xoxp-…", bot: "xoxb-…" };

/** The sentence for a refused token: Slack's coded message, else the failure's text. */
export function slackFailureText(error: unknown): string {
  return slackError(error)?.message ?? errorText(error);
}

export function SlackTokenForm({ kind, onConnected, showCreateApp = true }: SlackTokenFormProps) {
  const client = useQueryClient();
  return (
    <TokenForm
      label={LABELS[kind]}
      placeholder={PLACEHOLDERS[kind]}
      connect={async (token) => setSlackStatus(client, await slackConnect(token))}
      onConnected={onConnected}
      failureText={slackFailureText}
    >
      {showCreateApp && (
        <div>
          <LinkButton onClick={() => void openExternal(slackAppManifestUrl).catch(() => {})}>Create the Slack app</LinkButton>
        </div>
      )}
    </TokenForm>
  );
}
