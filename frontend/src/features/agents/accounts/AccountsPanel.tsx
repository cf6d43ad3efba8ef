// The accounts of one agent on one machine, under its row in the Agents tab: each account with its
// usage, the default for new chats, adding a named account with a pasted secret, and signing out
// or removing an account.

import { useQueries, useQuery, useQueryClient } from "@tanstack/react-query";
import { MoreHorizontal } from "lucide-react";
import { useState, type FormEvent, type ReactNode } from "react";
import { errorText, isMethodNotFound } from "../../../platform/bridge/errors";
import * as gw from "../../../platform/gateway/request";
import { accountsSchema } from "../../../model/newchat/decode";
import { ActionMenu, type MenuItem } from "../../../ui/controls/ActionMenu";
import { Button, IconButton } from "../../../ui/controls/Button";
import { ConfirmDialog } from "../../../ui/controls/ConfirmDialog";
import { Tooltip } from "../../../ui/controls/Tooltip";
import { toastError } from "../../../platform/toast";
import type { VozozorSetupRow } from "../../../model/agents/setup/model";
import {
  accountName,
  accountsQuery,
  accountUsageLine,
  accountUsageQuery,
  canSignOut,
  signOutWords,
  usePendingAccounts,
  type AgentAccount,
  type AgentAccounts,
} from "../../../model/agents/accounts/model";
import { signOutAccount } from "../../../model/agents/accounts/signOut";

export type AccountsPanelProps = { hostId: string; hostLabel: string; row: VozozorSetupRow };

export const PREDATES_ACCOUNTS_TEXT = "This machine's gateway predates accounts. Update it to add accounts.";
const NAME_MAX = 40;

/** The gateway's new accounts answer, when it is readable; else the cached one is read again. */
function storeAnswer(client: ReturnType<typeof useQueryClient>, key: readonly unknown[], answer: unknown): void {
  const parsed = accountsSchema.safeParse(answer);
  if (parsed.success) client.setQueryData(key, parsed.data);
  else void client.invalidateQueries({ queryKey: key });
}

export function AccountsPanel({ hostId, hostLabel, row }: AccountsPanelProps) {
  const client = useQueryClient();
  const definition = accountsQuery(hostId, row.vozozor);
  const accounts = useQuery(definition);
  const pending = usePendingAccounts(hostId, row.vozozor);
  const [adding, setAdding] = useState(false);
  const [confirming, setConfirming] = useState<AgentAccount | null>(null);
  const answer = accounts.data;
  const usages = useQueries({
    queries: (answer?.accounts ?? []).map((a) => accountUsageQuery(hostId, row.vozozor, a.id)),
  });

  if (answer === undefined) {
    if (accounts.error != null) {
      return (
        <Inset>
          <p className="text-[12.5px] break-words text-cx-red">{isMethodNotFound(accounts.error) ? PREDATES_ACCOUNTS_TEXT : errorText(accounts.error)}</p>
        </Inset>
      );
    }
    return (
      <Inset>
        <p className="cx-shimmer text-[12.5px] text-cx-text-3">Loading accounts</p>
      </Inset>
    );
  }

  const makeDefault = async (account: AgentAccount) => {
    await client.cancelQueries({ queryKey: definition.queryKey });
    const before = client.getQueryData<AgentAccounts>(definition.queryKey);
    const previous = before?.default_account ?? null;
    client.setQueryData<AgentAccounts>(definition.queryKey, (old) => (old === undefined ? old : { ...old, default_account: account.id }));
    try {
      storeAnswer(client, definition.queryKey, await gw.vozozorAccountsSetDefault(hostId, row.vozozor, account.id));
    } catch (error) {
      client.setQueryData<AgentAccounts>(definition.queryKey, (old) => (old === undefined ? old : { ...old, default_account: previous }));
      toastError(`Couldn't change the default: ${errorText(error)}`);
    }
  };

  const many = answer.accounts.length > 1;
  const methodLabel = (id: string | null) => (id === null ? null : (row.auth_methods.find((m) => m.id === id)?.label ?? id));
  const words = confirming === null ? null : signOutWords(confirming, answer, row.label, hostLabel);

  return (
    <Inset>
      <ul>
        {answer.accounts.map((account, i) => {
          const name = accountName(account);
          const label = pending[account.id];
          const usage = usages[i];
          const line = usage === undefined ? null : accountUsageLine(usage.data);
          const items: MenuItem[] = [];
          if (account.id !== answer.default_account && answer.methods.length > 0) {
            items.push({ label: "Use for new chats", onSelect: () => void makeDefault(account) });
          }
          if (canSignOut(account, answer)) {
            items.push({ label: account.kind === "named" ? "Remove…" : "Sign out…", danger: true, onSelect: () => setConfirming(account) });
          }
          return (
            <li key={account.id} className="flex min-h-7 items-center gap-2 text-[12.5px]" data-testid={`account-${account.id}`}>
              <span className="min-w-0 truncate font-semibold text-cx-text">{name}</span>
              {account.kind === "named" && <span className="text-[12px] text-cx-text-3 max-sm:hidden">{methodLabel(account.method)}</span>}
              {many && account.id === answer.default_account && <span className="text-[11px] text-cx-text-3">default</span>}
              <span className="ml-auto flex shrink-0 items-center gap-2">
                {label !== undefined ? (
                  <span className="cx-shimmer text-[12px] text-cx-text-3">{label}</span>
                ) : (
                  <>
                    <UsageText line={line} loading={usage?.isPending === true && line === null} />
                    {items.length > 0 && (
                      <ActionMenu
                        align="end"
                        label={`${name} options`}
                        items={items}
                        trigger={
                          <IconButton label={`${name} options`}>
                            <MoreHorizontal aria-hidden className="size-4" />
                          </IconButton>
                        }
                      />
                    )}
                  </>
                )}
              </span>
            </li>
          );
        })}
      </ul>
      <div className="mt-2 text-[12.5px]">
        {answer.methods.length === 0 ? (
          <p className="text-cx-text-3">One account. {answer.single_reason ?? ""}</p>
        ) : adding ? (
          <AddAccountForm
            hostId={hostId}
            row={row}
            methods={answer.methods}
            onAdded={(next) => {
              storeAnswer(client, definition.queryKey, next);
              setAdding(false);
            }}
            onCancel={() => setAdding(false)}
          />
        ) : (
          <Button size={24} onClick={() => setAdding(true)}>
            Add account
          </Button>
        )}
        {answer.logout_command === null && <p className="mt-1 text-[12px] text-cx-text-3">Signing out of your own login happens in {row.label} itself.</p>}
      </div>
      {confirming !== null && words !== null && (
        <ConfirmDialog
          open
          onOpenChange={(open) => {
            if (!open) setConfirming(null);
          }}
          title={words.title}
          body={words.body}
          confirmLabel={words.button}
          danger
          onConfirm={() => {
            void signOutAccount({ client, host: hostId, vozozor: row.vozozor, agent: row.label, machine: hostLabel, account: confirming });
          }}
        />
      )}
    </Inset>
  );
}

function Inset({ children }: { children: ReactNode }) {
  return <div className="my-1 ml-6 rounded-md border border-cx-border-soft bg-cx-canvas px-3 py-2">{children}</div>;
}

function UsageText({ line, loading }: { line: ReturnType<typeof accountUsageLine>; loading: boolean }) {
  if (line === null) return loading ? <span className="text-[12px] text-cx-text-3">…</span> : null;
  const text = <span className={`truncate text-[12px] ${line.red ? "text-cx-red" : "text-cx-text-2"}`} tabIndex={line.tooltip === null ? undefined : 0}>{line.text}</span>;
  return line.tooltip === null ? text : <Tooltip content={line.tooltip}>{text}</Tooltip>;
}

type AddFormProps = {
  hostId: string;
  row: VozozorSetupRow;
  methods: readonly string[];
  onAdded: (answer: unknown) => void;
  onCancel: () => void;
};

function AddAccountForm({ hostId, row, methods, onAdded, onCancel }: AddFormProps) {
  const [name, setName] = useState("");
  const [method, setMethod] = useState(methods[0] ?? "");
  const [secret, setSecret] = useState("");
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const chosen = row.auth_methods.find((m) => m.id === method);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const trimmedName = name.trim();
    const value = secret.trim();
    if (trimmedName === "" || value === "" || sending) return;
    // The secret leaves the input before it travels; a refused one must be pasted again.
    setSecret("");
    setSending(true);
    setError(null);
    try {
      const answer = await gw.vozozorAccountsAdd(hostId, { vozozor: row.vozozor, name: trimmedName, method, secret: value });
      onAdded(answer);
    } catch (e) {
      setError(errorText(e));
      setSending(false);
    }
  };

  const input = "h-7 min-w-0 rounded-md border border-cx-card-border bg-cx-card px-2 text-[12.5px] text-cx-text outline-none focus:border-cx-blue";
  return (
    <form onSubmit={(e) => void submit(e)} aria-label="Add account">
      <div className="flex flex-wrap items-center gap-2">
        <input aria-label="Name" placeholder="Name" value={name} maxLength={NAME_MAX} autoFocus onChange={(e) => setName(e.target.value)} className={`${input} w-36`} />
        {methods.length > 1 && (
          <select aria-label="Sign-in method" value={method} onChange={(e) => setMethod(e.target.value)} className={input}>
            {methods.map((id) => (
              <option key={id} value={id}>
                {row.auth_methods.find((m) => m.id === id)?.label ?? id}
              </option>
            ))}
          </select>
        )}
        <input
          type="password"
          aria-label="Secret"
          value={secret}
          placeholder={chosen?.secret_label ?? chosen?.label ?? "Secret"}
          spellCheck={false}
          autoComplete="off"
          onChange={(e) => setSecret(e.target.value)}
          className={`${input} min-w-40 flex-1 font-mono`}
        />
        <Button type="submit" size={24} variant="primary" disabled={sending || name.trim() === "" || secret.trim() === ""}>
          {sending ? "Adding…" : "Add"}
        </Button>
        <Button size={24} onClick={onCancel}>
          Cancel
        </Button>
      </div>
      {chosen?.hint != null && <p className="mt-1 text-[12px] text-cx-text-3">{chosen.hint}</p>}
      {error !== null && (
        <p role="alert" className="mt-1 text-[12px] break-words text-cx-red">
          {error}
        </p>
      )}
    </form>
  );
}
