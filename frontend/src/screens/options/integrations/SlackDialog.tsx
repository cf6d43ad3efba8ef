// Connecting Slack: create the app from its manifest, paste the user token for reading threads,
// then the bot token for DMs, and send a test DM once both are in.

import { useState } from "react";
import { errorText } from "../../../platform/bridge/errors";
import { openExternal } from "../../../platform/bridge/links";
import type { SlackStatus } from "../../../platform/bridge/types";
import { SlackTokenForm } from "../../../ui/slack/SlackTokenForm";
import { sendSlackTestDm, slackAppManifestUrl } from "../../../model/slack/status";
import { Button, LinkButton } from "../../../ui/controls/Button";
import { DialogStep, ModalDialog } from "../../../ui/controls/ModalDialog";

const named = (value: unknown) => (typeof value === "string" ? value : "");

type TestState = { kind: "idle" } | { kind: "sending" } | { kind: "sent" } | { kind: "failed"; message: string };

export function SlackDialog({ open, onClose, status }: { open: boolean; onClose: () => void; status: SlackStatus | undefined }) {
  const user = status?.user ?? null;
  const bot = status?.bot ?? null;
  const [test, setTest] = useState<TestState>({ kind: "idle" });

  const sendTest = () => {
    if (test.kind === "sending") return;
    setTest({ kind: "sending" });
    sendSlackTestDm().then(
      () => setTest({ kind: "sent" }),
      (error: unknown) => setTest({ kind: "failed", message: errorText(error) }),
    );
  };

  const close = () => {
    setTest({ kind: "idle" });
    onClose();
  };

  return (
    <ModalDialog
      closeButton
      open={open}
      onClose={close}
      title="Connect Slack"
      description="Read a Slack thread you paste into a chat, and get a DM when a chat needs you. The tokens stay on this device."
    >
      <DialogStep n={1} title="Create the Kestrane app in Slack and install it to your workspace." done={user !== null || bot !== null}>
        <div>
          <LinkButton onClick={() => void openExternal(slackAppManifestUrl).catch(() => {})}>Create the Slack app</LinkButton>
        </div>
      </DialogStep>
      <DialogStep n={2} title="Paste the User OAuth Token from its OAuth & Permissions page." done={user !== null}>
        {user === null ? (
          <SlackTokenForm kind="user" showCreateApp={false} />
        ) : (
          <p className="text-[12.5px] text-cx-text-2">{`Reading as ${named(user.name)} (${named(user.team_name)}).`}</p>
        )}
      </DialogStep>
      <DialogStep n={3} title="For DMs, paste the Bot User OAuth Token from the same page." done={bot !== null}>
        {bot === null ? (
          <SlackTokenForm kind="bot" showCreateApp={false} />
        ) : (
          <div className="flex flex-col gap-1">
            <p className="text-[12.5px] text-cx-text-2">{`DMs from ${named(bot.name)} (${named(bot.team_name)}).`}</p>
            {user !== null && (
              <div>
                <LinkButton disabled={test.kind === "sending"} onClick={sendTest}>
                  {test.kind === "sending" ? "Sending…" : "Send a test DM"}
                </LinkButton>
              </div>
            )}
            {test.kind === "sent" && <p className="text-[12px] text-cx-text-2">Sent. Look for a DM from Kestrane in Slack.</p>}
            {test.kind === "failed" && (
              <p role="alert" className="text-[12px] text-cx-red">
                {test.message}
              </p>
            )}
          </div>
        )}
      </DialogStep>
      <div className="flex justify-end">
        <Button size={28} variant="primary" onClick={close}>
          {user !== null || bot !== null ? "Done" : "Cancel"}
        </Button>
      </div>
    </ModalDialog>
  );
}
