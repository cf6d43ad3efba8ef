// "Add an MCP server": a name, how the server is reached (a command or a URL), and the agents whose
// configs get it; it is written on every machine whose MCP list arrived.

import { useState } from "react";
import { errorText } from "../../platform/bridge/errors";
import { skillsMcpAdd } from "../../platform/gateway/request";
import { Button } from "../../ui/controls/Button";
import { DialogStep, ModalDialog } from "../../ui/controls/ModalDialog";
import { Choice } from "./Choice";
import { FIELD } from "./Dialog";
import { buildServer, formIsValid, type Machine, type McpForm } from "./model";
import { onEveryMachine } from "./SkillsSection";

export type McpAddDialogProps = {
  open: boolean;
  onClose: () => void;
  machines: readonly Machine[];
  /** The agents shown in the section, by id. */
  agents: readonly string[];
  agentLabel: (id: string) => string;
  refresh: () => Promise<unknown>;
};

const EMPTY: McpForm = { name: "", transport: "stdio", command: "", env: "", url: "", headers: "" };
const TRANSPORTS = [
  { value: "stdio", label: "Command" },
  { value: "http", label: "URL" },
] as const;

export function McpAddDialog({ open, onClose, machines, agents, agentLabel, refresh }: McpAddDialogProps) {
  const [form, setForm] = useState<McpForm>(EMPTY);
  const [unchecked, setUnchecked] = useState<ReadonlySet<string>>(new Set());
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const valid = formIsValid(form);
  const set = (patch: Partial<McpForm>) => setForm((before) => ({ ...before, ...patch }));

  const reset = () => {
    setForm(EMPTY);
    setUnchecked(new Set());
    setError(null);
  };
  const close = () => {
    if (sending) return;
    reset();
    onClose();
  };

  const add = async () => {
    setSending(true);
    setError(null);
    const name = form.name.trim();
    const server = buildServer(form);
    const chosen = agents.filter((a) => !unchecked.has(a));
    const updatedAt = Date.now();
    // What the environment and the headers hold is often a token: it leaves the form before sending.
    set({ env: "", headers: "" });
    try {
      await onEveryMachine(machines, (host) => skillsMcpAdd(host, { name, server, agents: chosen, updated_at: updatedAt }));
      await refresh();
      setSending(false);
      reset();
      onClose();
    } catch (e) {
      setSending(false);
      setError(errorText(e));
      void refresh();
    }
  };

  const field = (label: string, value: string, onChange: (text: string) => void, placeholder: string, multiline = false) => (
    <label className="block text-[12.5px] text-cx-text-2">
      {label}
      {multiline ? (
        <textarea rows={3} className={`${FIELD} mt-1 font-mono`} value={value} placeholder={placeholder} spellCheck={false} onChange={(e) => onChange(e.target.value)} />
      ) : (
        <input className={`${FIELD} mt-1 font-mono`} value={value} placeholder={placeholder} spellCheck={false} autoComplete="off" onChange={(e) => onChange(e.target.value)} />
      )}
    </label>
  );

  return (
    <ModalDialog
      width={480}
      open={open}
      busy={sending}
      onClose={close}
      title="Add an MCP server"
      description="Written into each chosen agent's MCP config on every machine."
    >
      <DialogStep n={1} title="Name it and say how it's reached." done={valid}>
        {field("Server name", form.name, (name) => set({ name }), "github")}
        <div className="flex items-center gap-2 text-[12.5px] text-cx-text-2">
          Transport
          <Choice label="Transport" options={TRANSPORTS} value={form.transport} onChange={(transport) => set({ transport })} />
        </div>
        {form.transport === "stdio" ? (
          <>
            {field("Command", form.command, (command) => set({ command }), "npx -y @modelcontextprotocol/server-github")}
            {field("Environment", form.env, (env) => set({ env }), "GITHUB_TOKEN=…  (one KEY=value per line)", true)}
          </>
        ) : (
          <>
            {field("URL", form.url, (url) => set({ url }), "https://example.com/mcp")}
            {field("Headers", form.headers, (headers) => set({ headers }), "Authorization: Bearer …  (one Header: value per line)", true)}
          </>
        )}
      </DialogStep>
      <DialogStep n={2} title="Agents">
        {agents.length === 0 ? (
          <p className="text-[12.5px] text-cx-text-3">No installed agent takes MCP servers here.</p>
        ) : (
          <div className="flex flex-wrap gap-3">
            {agents.map((agent) => (
              <label key={agent} className="flex items-center gap-1.5 text-[12.5px]">
                <input
                  type="checkbox"
                  checked={!unchecked.has(agent)}
                  onChange={() =>
                    setUnchecked((before) => {
                      const next = new Set(before);
                      if (next.has(agent)) next.delete(agent);
                      else next.add(agent);
                      return next;
                    })
                  }
                />
                {agentLabel(agent)}
              </label>
            ))}
          </div>
        )}
      </DialogStep>
      {error !== null && (
        <p role="alert" className="whitespace-pre-line text-[12.5px] text-cx-red">
          {error}
        </p>
      )}
      <div className="flex justify-end gap-2">
        <Button size={28} disabled={sending} onClick={close}>
          Cancel
        </Button>
        <Button size={28} variant="primary" disabled={!valid || sending} onClick={() => void add()}>
          {sending ? "Adding…" : "Add"}
        </Button>
      </div>
    </ModalDialog>
  );
}
