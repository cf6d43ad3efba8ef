import { QueryClient } from "@tanstack/react-query";
import { describe, expect, it } from "vitest";
import { shell } from "../../test/shellDouble";
import {
  decodeSlackStatus,
  sendSlackTestDm,
  setSlackStatus,
  SLACK_STATUS_KEY,
  slackAppManifestUrl,
  slackConnected,
  slackDmText,
  slackStatusQuery,
  slackThreadLink,
} from "./status";

const ON = { slackNotify: true };

describe("slackDmText", () => {
  it.each([
    { name: "off: nothing", kind: "attention", chat: { title: "Fix", machine: "Lab" }, settings: { slackNotify: false }, text: "" },
    { name: "needs the user", kind: "attention", chat: { title: "Fix login", machine: "Lab" }, settings: ON, text: "*Fix login* needs your input on *Lab*" },
    { name: "finished, with the agent", kind: "completed", chat: { title: "Fix", machine: "Lab", agent: "  Claude  " }, settings: ON, text: "*Fix* finished on *Lab* · Claude" },
    { name: "failed", kind: "failed", chat: { title: "Fix", machine: "Lab", agent: "  " }, settings: ON, text: "*Fix* failed on *Lab*" },
    { name: "asterisks dropped inside the bold title", kind: "completed", chat: { title: "**Deploy** *now*", machine: "Lab" }, settings: ON, text: "*Deploy now* finished on *Lab*" },
    { name: "a blank title is a new chat, a blank machine any machine", kind: "completed", chat: { title: "   ", machine: " " }, settings: ON, text: "*New chat* finished on *a machine*" },
    { name: "markup escaped in title, machine and agent", kind: "completed", chat: { title: "a<b>&c", machine: "M&M", agent: "<x>" }, settings: ON, text: "*a&lt;b&gt;&amp;c* finished on *M&amp;M* · &lt;x&gt;" },
  ] as const)("$name", ({ kind, chat, settings, text }) => {
    expect(slackDmText(kind, chat, settings)).toBe(text);
  });
});

describe("slackThreadLink", () => {
  const digits = "1712345678901234";
  it.each([
    { name: "a message link", text: `https://acme.slack.com/archives/C0123ABC/p${digits}`, team: "acme" },
    { name: "trimmed, upper-case workspace", text: `  https://Acme-Dev.slack.com/archives/C0123ABC/p${digits}\n`, team: "acme-dev" },
    { name: "an enterprise workspace", text: `https://bigco.enterprise.slack.com/archives/C01/p${digits}`, team: "bigco" },
    { name: "with a query", text: `https://acme.slack.com/archives/C01/p${digits}?thread_ts=1712345678.901234&cid=C01`, team: "acme" },
    { name: "15 digits", text: "https://acme.slack.com/archives/C01/p171234567890123", team: null },
    { name: "17 digits", text: `https://acme.slack.com/archives/C01/p${digits}5`, team: null },
    { name: "plain http", text: `http://acme.slack.com/archives/C01/p${digits}`, team: null },
    { name: "another domain", text: `https://acme.slack.com.evil.test/archives/C01/p${digits}`, team: null },
    { name: "text around it", text: `see https://acme.slack.com/archives/C01/p${digits}`, team: null },
    { name: "a blank in the query", text: `https://acme.slack.com/archives/C01/p${digits}?a b`, team: null },
    { name: "an empty query", text: `https://acme.slack.com/archives/C01/p${digits}?`, team: null },
  ])("$name", ({ text, team }) => {
    const link = slackThreadLink(text);
    expect(link).toEqual(team === null ? null : { url: text.trim(), teamDomain: team });
  });
});

describe("the status", () => {
  it.each([
    { name: "both tokens", status: { user: { name: "ann", team_name: "Acme" }, bot: { name: "kest" } }, connected: true },
    { name: "the user token only", status: { user: { name: "ann" }, bot: null }, connected: false },
    { name: "the bot token only", status: { user: null, bot: { name: "kest" } }, connected: false },
    { name: "not an object", status: "nope", connected: false },
    { name: "tokens that are not records", status: { user: "ann", bot: 3 }, connected: false },
  ])("$name", ({ status, connected }) => {
    expect(slackConnected(decodeSlackStatus(status))).toBe(connected);
  });

  it("keeps the names only when they are text", () => {
    expect(decodeSlackStatus({ user: { name: 5, team_name: "Acme", id: "U1" }, bot: { name: "kest" } })).toEqual({
      user: { team_name: "Acme", id: "U1" },
      bot: { name: "kest" },
    });
  });

  it("is read with slack_status once and written back after connecting", async () => {
    shell().handle("slack_status", () => ({ user: null, bot: null }));
    const client = new QueryClient();
    await expect(client.fetchQuery(slackStatusQuery())).resolves.toEqual({ user: null, bot: null });
    expect(slackStatusQuery()).toMatchObject({ queryKey: ["slack.status"], staleTime: Infinity, retry: false });
    setSlackStatus(client, { user: { name: "ann" }, bot: null });
    expect(client.getQueryData(SLACK_STATUS_KEY)).toEqual({ user: { name: "ann" }, bot: null });
    await client.fetchQuery(slackStatusQuery());
    expect(shell().callsOf("slack_status")).toHaveLength(1);
  });
});

it("the test DM has its own text", async () => {
  shell().handle("slack_notify", () => null);
  await sendSlackTestDm();
  expect(shell().callsOf("slack_notify")).toEqual([{ text: "Test from Kestrane: this is where a chat that needs you will show up." }]);
});

it("the app manifest travels whole in the creation link", () => {
  const url = new URL(slackAppManifestUrl);
  expect(url.origin + url.pathname).toBe("https://api.slack.com/apps");
  expect(url.searchParams.get("new_app")).toBe("1");
  const manifest = JSON.parse(url.searchParams.get("manifest_json") ?? "null");
  expect(manifest.display_information.name).toBe("Kestrane");
  expect(manifest.features.bot_user).toEqual({ display_name: "Kestrane", always_online: false });
  expect(manifest.oauth_config.scopes.bot).toEqual(["chat:write", "im:write"]);
  expect(manifest.oauth_config.scopes.user).toContain("users:read");
  expect(manifest.settings).toEqual({ org_deploy_enabled: false, socket_mode_enabled: false, token_rotation_enabled: false });
});
