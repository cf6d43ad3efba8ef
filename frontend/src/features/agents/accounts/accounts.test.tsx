import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Toaster } from "../../../platform/toast";
import { decodeSetupRow, type VozozorSetupRow } from "../../../model/agents/setup/model";
import { fakeGateway, renderWithClient, resetAgentJobs, type MethodHandler } from "../setup/testing";
import { AccountsPanel, PREDATES_ACCOUNTS_TEXT } from "./AccountsPanel";
import { accountUsageLine, pendingAccountsStore, setPendingAccount, signedInAccount, signOutWords, type AgentAccounts } from "../../../model/agents/accounts/model";
import { LOGOUT_LIMIT_MS, signOutAccount } from "../../../model/agents/accounts/signOut";
import { QueryClient } from "@tanstack/react-query";

const row = (() => {
  const decoded = decodeSetupRow({
    vozozor: "a",
    label: "Agent A",
    installed: true,
    auth: "yes",
    auth_methods: [
      { id: "key", kind: "paste", label: "API key", secret_label: "sk-…", hint: "From the console." },
      { id: "token", kind: "paste", label: "Setup token" },
    ],
  });
  if (decoded === null) throw new Error("fixture row did not decode");
  return decoded;
})() satisfies VozozorSetupRow;

const own = { id: "own", name: "Your login", kind: "own_login" };
const held = { id: "held", name: "Team Login", kind: "held" };
const work = { id: "work", name: "Work", kind: "named", method: "key" };
const answer = (fields: Record<string, unknown> = {}) => ({
  accounts: [own, work],
  default_account: "own",
  methods: ["key", "token"],
  single_reason: null,
  logout_command: "agent logout",
  ...fields,
});
const decoded = (fields: Record<string, unknown> = {}): AgentAccounts => ({
  accounts: [own, work].map((a) => ({ method: null, ...a })),
  default_account: "own",
  methods: ["key"],
  single_reason: null,
  logout_command: "agent logout",
  ...fields,
});

function mount(methods: Record<string, MethodHandler>) {
  const gw = fakeGateway({ "vozozor.usage": () => ({ usage: null, detail: "" }), ...methods });
  const view = renderWithClient(
    <>
      <AccountsPanel hostId="local" hostLabel="Box" row={row} />
      <Toaster />
    </>,
  );
  return { gw, ...view };
}

const openMenu = async (name: string) => {
  fireEvent.pointerDown(await screen.findByRole("button", { name: `${name} options` }), { button: 0, ctrlKey: false });
  return screen.findByRole("menu");
};

afterEach(() => {
  resetAgentJobs();
  pendingAccountsStore.setState({ byAgent: {} });
  vi.useRealTimers();
});

describe("accounts panel", () => {
  it("lists the accounts with the default, the named account's method and its usage", async () => {
    mount({
      "vozozor.accounts_list": () => answer(),
      "vozozor.usage": (p) => (p.account === "work" ? { usage: { session_used_pct: 91.2, weekly_used_pct: 10 }, detail: "" } : { usage: null, detail: "Billed through API billing." }),
    });
    const workLine = await screen.findByTestId("account-work");
    expect(within(workLine).getByText("API key")).toBeInTheDocument();
    expect(await within(workLine).findByText("5h 91% · Week 10%")).toHaveClass("text-cx-red");
    const ownLine = screen.getByTestId("account-own");
    expect(within(ownLine).getByText("default")).toBeInTheDocument();
    expect(await within(ownLine).findByText("API billing")).toBeInTheDocument();
  });

  it("says why there is one account only, and offers no other default", async () => {
    mount({ "vozozor.accounts_list": () => answer({ accounts: [own], methods: [], single_reason: "This agent keeps one login.", logout_command: null }) });
    expect(await screen.findByText("One account. This agent keeps one login.")).toBeInTheDocument();
    expect(screen.getByText("Signing out of your own login happens in Agent A itself.")).toBeInTheDocument();
    // Nothing to offer on the own login without a logout command: no menu at all.
    expect(screen.queryByRole("button", { name: "Your login options" })).toBeNull();
    expect(screen.queryByText("default")).toBeNull();
  });

  it("tells an older gateway to update", async () => {
    mount({});
    expect(await screen.findByText(PREDATES_ACCOUNTS_TEXT)).toBeInTheDocument();
  });

  it("shows a new default at once and puts the old one back when the gateway refuses", async () => {
    let refuse = true;
    const { gw } = mount({
      "vozozor.accounts_list": () => answer(),
      "vozozor.accounts_set_default": () => (refuse ? Promise.reject({ type: "rpc", code: -32000, message: "locked" }) : answer({ default_account: "work" })),
    });
    const menu = await openMenu("Work");
    fireEvent.click(within(menu).getByRole("menuitem", { name: "Use for new chats" }));
    expect(await screen.findByText("Couldn't change the default: locked")).toBeInTheDocument();
    await waitFor(() => expect(within(screen.getByTestId("account-own")).getByText("default")).toBeInTheDocument());
    expect(gw.of("vozozor.accounts_set_default")).toEqual([{ vozozor: "a", account: "work" }]);
    refuse = false;
    fireEvent.click(within(await openMenu("Work")).getByRole("menuitem", { name: "Use for new chats" }));
    await waitFor(() => expect(within(screen.getByTestId("account-work")).getByText("default")).toBeInTheDocument());
  });

  it("adds a named account with the trimmed name and secret and closes the form", async () => {
    const { gw } = mount({
      "vozozor.accounts_list": () => answer(),
      "vozozor.accounts_add": () => answer({ accounts: [own, work, { id: "side", name: "Side", kind: "named", method: "token" }] }),
    });
    fireEvent.click(await screen.findByRole("button", { name: "Add account" }));
    expect(screen.getByLabelText("Name")).toHaveFocus();
    expect(screen.getByLabelText("Secret")).toHaveAttribute("placeholder", "sk-…");
    expect(screen.getByText("From the console.")).toBeInTheDocument();
    fireEvent.change(screen.getByLabelText("Sign-in method"), { target: { value: "token" } });
    expect(screen.getByLabelText("Secret")).toHaveAttribute("placeholder", "Setup token");
    const add = screen.getByRole("button", { name: "Add" });
    fireEvent.change(screen.getByLabelText("Name"), { target: { value: "  Side " } });
    expect(add).toBeDisabled();
    fireEvent.change(screen.getByLabelText("Secret"), { target: { value: " tok-1 " } });
    fireEvent.click(add);
    expect(await screen.findByTestId("account-side")).toBeInTheDocument();
    expect(screen.queryByRole("form", { name: "Add account" })).toBeNull();
    expect(gw.of("vozozor.accounts_add")).toEqual([{ vozozor: "a", name: "Side", method: "token", secret: "tok-1" }]);
  });

  it("keeps the form with the error when a secret is refused, with the secret to be pasted again", async () => {
    mount({ "vozozor.accounts_list": () => answer(), "vozozor.accounts_add": () => Promise.reject({ type: "rpc", code: -32000, message: "bad key" }) });
    fireEvent.click(await screen.findByRole("button", { name: "Add account" }));
    fireEvent.change(screen.getByLabelText("Name"), { target: { value: "X" } });
    fireEvent.change(screen.getByLabelText("Secret"), { target: { value: "sk" } });
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("bad key");
    expect(screen.getByLabelText("Secret")).toHaveValue("");
    expect(screen.getByLabelText("Name")).toHaveValue("X");
  });

  it("removes a named account: the line shows Removing… without its menu, then the toast", async () => {
    let release: () => void = () => {};
    const { gw } = mount({
      "vozozor.accounts_list": () => answer(),
      "vozozor.accounts_remove": () => new Promise<Record<string, never>>((resolve) => (release = () => resolve({}))),
    });
    fireEvent.click(within(await openMenu("Work")).getByRole("menuitem", { name: "Remove…" }));
    expect(await screen.findByText("Remove Work from Box?")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Remove" }));
    const line = screen.getByTestId("account-work");
    expect(await within(line).findByText("Removing…")).toBeInTheDocument();
    expect(within(line).queryByRole("button", { name: "Work options" })).toBeNull();
    release();
    expect(await screen.findByText("Removed Work")).toBeInTheDocument();
    await waitFor(() => expect(within(screen.getByTestId("account-work")).queryByText("Removing…")).toBeNull());
    expect(gw.of("vozozor.accounts_remove")).toEqual([{ vozozor: "a", account: "work" }]);
  });
});

describe("account rules", () => {
  it.each([
    ["a held login wins", decoded({ accounts: [own, held] }), "yes", "held"],
    ["the own login with a logout command", decoded(), "yes", "own"],
    ["the own login without one", decoded({ logout_command: null }), "yes", null],
    ["a signed-out agent has none", decoded(), "no", null],
  ])("signed-in account: %s", (_, accounts, auth, id) => {
    expect(signedInAccount(accounts, auth)?.id ?? null).toBe(id);
  });

  it.each([
    [own, "Sign Agent A out on Box?", "Runs `agent logout` on Box. That signs Agent A out for everything on the machine, including your own terminal. Named accounts stay.", "Sign out"],
    [held, "Sign Agent A out on Box?", "The gateway forgets the team login it holds for Agent A. Chats on it move to the default account on their next start.", "Sign out"],
    [work, "Remove Work from Box?", "The gateway forgets this Agent A account. Chats on it move to the default account on their next start.", "Remove"],
  ])("sign-out words of %o", (account, title, body, button) => {
    expect(signOutWords({ method: null, ...account }, decoded(), "Agent A", "Box")).toMatchObject({ title, body, button });
  });

  it.each([
    ["figures", { usage: { session_used_pct: 12.4, monthly_used_pct: 89.6 } }, { text: "5h 12% · Month 90%", red: false }],
    ["a window at 90 %", { usage: { weekly_used_pct: 90 } }, { text: "Week 90%", red: true }],
    ["API billing", { usage: null, detail: "Uses API billing" }, { text: "API billing" }],
    ["no published windows", { usage: {}, detail: "This agent doesn't publish account rate-limit windows." }, { text: "Doesn't report usage." }],
    ["another detail", { detail: "Token expired" }, { text: "Token expired", tooltip: "Token expired" }],
  ])("usage line: %s", (_, answer, line) => {
    expect(accountUsageLine(answer)).toMatchObject(line);
  });

  it("has no usage line without an answer", () => {
    expect([accountUsageLine(undefined), accountUsageLine({ usage: null })]).toEqual([null, null]);
  });
});

describe("signing out the own login", () => {
  const job = (state: string, log_tail = "") => ({ vozozor: "a", state, log_tail, started_at_ms: 1 });
  it.each([
    ["a job that succeeds", [[job("running")], [job("succeeded")]], "Agent A signed out on Box"],
    ["a job that is gone", [[]], "Agent A signed out on Box"],
    ["a job that fails with its log", [[job("failed", "  not logged in \n")]], "Couldn't sign out: not logged in"],
    ["a job that fails without a log", [[job("failed")]], "Couldn't sign out: sign-out failed"],
    ["a job still running after the limit", "forever", "Couldn't sign out: sign-out running"],
  ] as const)("%s", async (_, answers, toastText) => {
    vi.useFakeTimers();
    let polls = 0;
    fakeGateway({
      "vozozor.auth_logout": () => ({ job: job("running") }),
      "vozozor.auth_login_status": () => {
        polls += 1;
        return { jobs: answers === "forever" ? [job("running")] : (answers[Math.min(polls, answers.length) - 1] ?? []) };
      },
    });
    const done = signOutAccount({ client: new QueryClient(), host: "local", vozozor: "a", agent: "Agent A", machine: "Box", account: { ...own, method: null } });
    expect(pendingAccountsStore.getState().byAgent["local\u0000a"]).toEqual({ own: "Signing out…" });
    let settled = false;
    void done.then(() => (settled = true));
    // Time runs on one poll at a time until the sign-out settles, so its toast is still up.
    for (let step = 0; !settled && step * 700 < LOGOUT_LIMIT_MS + 5000; step++) await vi.advanceTimersByTimeAsync(700);
    expect(await done).toEqual({ ok: toastText.startsWith("Agent A"), text: toastText });
    expect(pendingAccountsStore.getState().byAgent["local\u0000a"]).toEqual({});
    if (answers === "forever") expect(polls).toBeGreaterThan(80);
  });

  it("keeps a pending label page-wide until cleared", () => {
    setPendingAccount("local", "a", "work", "Removing…");
    setPendingAccount("local", "a", "own", "Signing out…");
    setPendingAccount("local", "a", "work", null);
    expect(pendingAccountsStore.getState().byAgent["local\u0000a"]).toEqual({ own: "Signing out…" });
  });
});
