// The question before archiving a chat whose checkouts hold work that would be hard to find again
// (or could not be read): what is at stake, and "Archive anyway".

import { Fragment, useRef, type ReactNode } from "react";
import { ConfirmDialog } from "../../ui/controls/ConfirmDialog";
import { Tooltip } from "../../ui/controls/Tooltip";
import { checkoutName, commits, promptTitle, type Checkout } from "../../model/archive/checkouts";

export type PromptContent = { unmerged: Checkout[]; dirty: Checkout[]; unchecked: boolean };

function Name({ checkout }: { checkout: Checkout }) {
  return (
    // Focusable, so the keyboard reaches the checkout's path in the tooltip too.
    <Tooltip content={checkout.checkout}>
      <code tabIndex={0} className="rounded-sm font-mono text-[12px] text-cx-text outline-none focus-visible:ring-2 focus-visible:ring-cx-blue">
        {checkoutName(checkout)}
      </code>
    </Tooltip>
  );
}

function joined(nodes: ReactNode[]): ReactNode {
  return nodes.map((node, i) => (
    <Fragment key={i}>
      {i > 0 && ", "}
      {node}
    </Fragment>
  ));
}

export function PromptBody({ prompt }: { prompt: PromptContent }) {
  const { unmerged, dirty, unchecked } = prompt;
  if (unchecked && unmerged.length === 0 && dirty.length === 0) {
    return <p>Couldn’t read this chat’s branches, so pending work may go unseen. Archiving removes the worktree; branches are kept.</p>;
  }
  const [one] = unmerged;
  return (
    <div className="flex flex-col gap-1.5">
      {dirty.length > 0 && (
        <p>
          {joined(dirty.map((c) => <Name key={c.checkout} checkout={c} />))} {dirty.length === 1 ? "has" : "have"} uncommitted changes.
        </p>
      )}
      {unmerged.length === 1 && one !== undefined && (
        <p>
          <Name checkout={one} /> has {commits(one.ahead ?? 0)} not in <code className="font-mono text-[12px]">{one.base_ref}</code> yet.
        </p>
      )}
      {unmerged.length > 1 && (
        <p>
          Unmerged commits on{" "}
          {joined(
            unmerged.map((c) => (
              <Fragment key={c.checkout}>
                <Name checkout={c} /> ({commits(c.ahead ?? 0)})
              </Fragment>
            )),
          )}
          .
        </p>
      )}
      <p>
        Archiving removes the worktree; branches are kept
        {dirty.length > 0 && (
          <>
            ,{" "}
            <Tooltip content="On a kestrane/uncommitted-… branch">
              <span className="underline decoration-dotted">uncommitted changes saved</span>
            </Tooltip>
          </>
        )}
        .
      </p>
    </div>
  );
}

export function ArchivePromptDialog({
  prompt,
  onConfirm,
  onCancel,
}: {
  prompt: PromptContent | null;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  // A confirmed prompt closes the dialog too; that close is not a cancel.
  const confirmed = useRef<PromptContent | null>(null);
  return (
    <ConfirmDialog
      open={prompt !== null}
      onOpenChange={(open) => {
        if (open || prompt === null || confirmed.current === prompt) return;
        onCancel();
      }}
      title={prompt === null ? "" : promptTitle(prompt)}
      body={prompt === null ? null : <PromptBody prompt={prompt} />}
      confirmLabel="Archive anyway"
      onConfirm={() => {
        confirmed.current = prompt;
        onConfirm();
      }}
    />
  );
}
