// One wrapper per native command, each with the command's fixed argument keys. They add nothing of
// their own: no catching, no retries, no time-outs. A rejection carries the native failure as it
// came (see errors.ts); deadlines belong to the native side and retries to the callers. Each
// wrapper reads its answer with the decoder of what the native side sends (replyDecode.ts,
// accountDecode.ts, integrationDecode.ts), and an answer that does not read rejects the same way.
// An acknowledgement resolves with nothing: the page reads nothing of it.

import { decodeAccountMachines, decodeAccountStatus, decodeBackendConfig } from "./accountDecode";
import {
  decodeGatewayAnswer,
  decodeLinearIssue,
  decodeLinearIssues,
  decodeLinearStatus,
  decodePushDevice,
  decodePushGrant,
  decodePushTap,
  decodeSlackStatusReply,
  decodeSlackThreadReply,
} from "./integrationDecode";
import { invokeCommand, type Channel, type CommandArgs, type InvokeOptions } from "./ipc";
import {
  decodeAppVersion,
  decodeCapture,
  decodeEditorList,
  decodeEditorSshStatus,
  decodeHistoryCopy,
  decodeHistoryStatus,
  decodeHostList,
  decodeInsets,
  decodeInstallCommand,
  decodeInstallResult,
  decodePermission,
  decodePortForwards,
  decodePortHolders,
  decodePortOpened,
  decodePushGwResult,
  decodeTelemetryState,
  decodeTerminalOpened,
  decodeUpdateFailure,
  decodeUpdateOffer,
  decodeUpdateOutput,
} from "./replyDecode";
import type { AppIconState, EditorId, NetMachine, NotificationOptions, Rect } from "./types";

/** A command whose success is all the page waits for. */
const acknowledged = (name: string, args: CommandArgs = {}, options?: InvokeOptions): Promise<void> =>
  invokeCommand(name, args, () => undefined, options);

// Desktop shell.

export const setAppIcon = (state: AppIconState) => acknowledged("set_app_icon", { state });
export const telemetryReportError = (report: { name: string; message: string; stack: string | null; handled: boolean }) =>
  acknowledged("telemetry_report_error", {
    name: report.name,
    message: report.message,
    stack: report.stack,
    handled: report.handled,
  });
export const telemetrySet = (choices: { crashReports?: boolean; usage?: boolean }) =>
  invokeCommand("telemetry_set", { crashReports: choices.crashReports, usage: choices.usage }, decodeTelemetryState);
export const telemetryStatus = () => invokeCommand("telemetry_status", {}, decodeTelemetryState);

// Gateway client.

export const gwConnectP2p = (hostId: string) => acknowledged("gw_connect_p2p", { hostId });
export const gwEventsRegister = (channel: Channel, page: string) =>
  acknowledged("gw_events_register", { channel, page });
/** The result as it came; `gwRequest` hands it to the caller's decoder. */
export const gwRequestCommand = (hostId: string, method: string, params: unknown, page: string): Promise<unknown> =>
  invokeCommand("gw_request", { hostId, method, params, page });

// Port forwarding.

export const portsClaim = (port: number, pid: number) => acknowledged("ports_claim", { port, pid });
export const portsClose = (id: string) => acknowledged("ports_close", { id });
export const portsHolders = (localPorts: number[]) => invokeCommand("ports_holders", { localPorts }, decodePortHolders);
export const portsList = () => invokeCommand("ports_list", {}, decodePortForwards);
export const portsOpen = (hostId: string, remote: number, local: number, fallback: boolean) =>
  invokeCommand("ports_open", { hostId, remote, local, fallback }, decodePortOpened);
export const portsSetMachines = (machines: NetMachine[]) => acknowledged("ports_set_machines", { machines });

// Account and site.

export const accountRefresh = () => invokeCommand("account_refresh", {}, decodeAccountStatus);
export const accountSignInBegin = () => invokeCommand("account_sign_in_begin", {}, decodeAccountStatus);
export const accountSignInCancel = () => invokeCommand("account_sign_in_cancel", {}, decodeAccountStatus);
export const accountSignOut = () => invokeCommand("account_sign_out", {}, decodeAccountStatus);
export const accountStatus = () => invokeCommand("account_status", {}, decodeAccountStatus);
export const backendConfig = () => invokeCommand("backend_config", {}, decodeBackendConfig);
export const backendConfigSet = (siteOrigin: string | null, relayUrl: string | null) =>
  invokeCommand("backend_config_set", { siteOrigin, relayUrl }, decodeBackendConfig);

// Machine directory.

export const accountLinkHost = (hostId: string) => invokeCommand("account_link_host", { hostId }, decodeAccountMachines);
export const accountMachineApprove = (code: string) =>
  invokeCommand("account_machine_approve", { code }, decodeAccountMachines);
export const accountMachineRemove = (id: string) => invokeCommand("account_machine_remove", { id }, decodeAccountMachines);
export const accountMachines = () => invokeCommand("account_machines", {}, decodeAccountMachines);
export const collabLink = (hostA: string, hostB: string, on: boolean) =>
  acknowledged("collab_link", { hostA, hostB, on });
/** Resolves once connected; the answer (this computer's socket) is not the page's to read. */
export const hostConnect = (hostId: string) => acknowledged("host_connect", { hostId });
export const hostForget = (hostId: string, options?: InvokeOptions) => acknowledged("host_forget", { hostId }, options);
export const hostList = () => invokeCommand("host_list", {}, decodeHostList);
export const pairingSave = (hostId: string, pairing: string) => acknowledged("pairing_save", { hostId, pairing });

// Gateway installation and updates.

export const gatewayPushGw = (hostId: string, whenIdle: boolean, allowDowngrade = false) =>
  invokeCommand("gateway_push_gw", { hostId, whenIdle, allowDowngrade }, decodePushGwResult);
export const hostInstall = (alias: string) => invokeCommand("host_install", { alias }, decodeInstallResult);
/** An absent result reads as no report. */
export const lastGatewayUpdateFailure = () => invokeCommand("last_gateway_update_failure", {}, decodeUpdateFailure);
/** The update's output. */
export const updateLocalGateway = () => invokeCommand("update_local_gateway", {}, decodeUpdateOutput);
/** The command that installs this computer's gateway as a service, naming the app's own gw by its full path. */
export const localGatewayInstallCommand = () => invokeCommand("local_gateway_install_command", {}, decodeInstallCommand);

// Session streams.

export const historyClear = () => acknowledged("history_clear");
export const historyForget = (hostId: string, sessionId: string) =>
  acknowledged("history_forget", { hostId, sessionId });
export const historyRead = (hostId: string, sessionId: string) =>
  invokeCommand("history_read", { hostId, sessionId }, decodeHistoryCopy);
export const historySetEnabled = (enabled: boolean) => acknowledged("history_set_enabled", { enabled });
export const historyStatus = () => invokeCommand("history_status", {}, decodeHistoryStatus);
export const terminalClose = (id: number) => acknowledged("terminal_close", { id });
export const terminalEnd = (id: number) => acknowledged("terminal_end", { id });
export const terminalOpen = (args: {
  hostId: string;
  cols: number;
  rows: number;
  onOutput: Channel;
  page: string;
  chat: string | null;
  cwd: string | null;
}) =>
  invokeCommand(
    "terminal_open",
    {
    hostId: args.hostId,
    cols: args.cols,
    rows: args.rows,
    onOutput: args.onOutput,
    page: args.page,
    chat: args.chat,
    cwd: args.cwd,
    },
    decodeTerminalOpened,
  );
export const terminalResize = (id: number, cols: number, rows: number) =>
  acknowledged("terminal_resize", { id, cols, rows });
export const terminalWrite = (id: number, data: string) => acknowledged("terminal_write", { id, data });

// Editors and the preview.

export const editorList = () => invokeCommand("editor_list", {}, decodeEditorList);
export const editorOpen = (editor: EditorId, hostId: string, path: string) =>
  acknowledged("editor_open", { editor, hostId, path });
export const editorSetMachines = (machines: NetMachine[]) => acknowledged("editor_set_machines", { machines });
export const editorSshInstall = () => acknowledged("editor_ssh_install");
export const editorSshStatus = () => invokeCommand("editor_ssh_status", {}, decodeEditorSshStatus);
export const editorSshUninstall = () => acknowledged("editor_ssh_uninstall");
export const previewCapture = () => invokeCommand("preview_capture", {}, decodeCapture);
export const previewClose = () => acknowledged("preview_close");
export const previewNavigate = (action: "reload" | "back" | "forward") => acknowledged("preview_navigate", { action });
export const previewOpen = (url: string, rect: Rect) => acknowledged("preview_open", { url, rect });
export const previewPick = (on: boolean) => acknowledged("preview_pick", { on });
export const previewSetBounds = (rect: Rect) => acknowledged("preview_set_bounds", { rect });

// Integrations.

export const linearConnect = (key: string) => invokeCommand("linear_connect", { key }, decodeLinearStatus);
export const linearDisconnect = () => invokeCommand("linear_disconnect", {}, decodeLinearStatus);
export const linearIssue = (key: string) => invokeCommand("linear_issue", { key }, decodeLinearIssue);
export const linearIssues = (query: string | null, mine: boolean, limit: number | null) =>
  invokeCommand("linear_issues", { query, mine, limit }, decodeLinearIssues);
export const linearStatus = () => invokeCommand("linear_status", {}, decodeLinearStatus);
// The notification commands of another desktop; this shell refuses them, and the page asks only there.
export const macosNotificationPermission = () => invokeCommand("macos_notification_permission", {}, decodePermission);
export const macosRequestNotificationPermission = () => invokeCommand("macos_request_notification_permission", {}, decodePermission);
export const macosSendNotification = (options: NotificationOptions) =>
  acknowledged("macos_send_notification", { options });
export const pushAccountRegister = (device: {
  deviceId: string;
  platform: string;
  deviceToken: string;
  sandbox: boolean;
  devicePubkey: string;
  label: string;
}) =>
  acknowledged("push_account_register", {
    deviceId: device.deviceId,
    platform: device.platform,
    deviceToken: device.deviceToken,
    sandbox: device.sandbox,
    devicePubkey: device.devicePubkey,
    label: device.label,
  });
export const pushAccountUnregister = (deviceId: string) => acknowledged("push_account_unregister", { deviceId });
export const pushGrant = (platform: string, deviceToken: string, sandbox: boolean) =>
  invokeCommand("push_grant", { platform, deviceToken, sandbox }, decodePushGrant);
export const pushRegisterDevice = () => invokeCommand("push_register_device", {}, decodePushDevice);
export const pushTakeLaunchTap = () => invokeCommand("push_take_launch_tap", {}, decodePushTap);
export const slackConnect = (token: string) => invokeCommand("slack_connect", { token }, decodeSlackStatusReply);
export const slackDisconnect = (kind: "user" | "bot" | null = null) => invokeCommand("slack_disconnect", { kind }, decodeSlackStatusReply);
export const slackNotify = (text: string) => acknowledged("slack_notify", { text });
export const slackShare = (hostId: string, machine: string | null) =>
  invokeCommand("slack_share", { hostId, machine }, decodeGatewayAnswer);
export const slackStatus = () => invokeCommand("slack_status", {}, decodeSlackStatusReply);
export const slackThread = (url: string) => invokeCommand("slack_thread", { url }, decodeSlackThreadReply);
/** The recording goes as the raw request body: a 16 kHz mono 16-bit PCM WAV file. */
/** The site's answer as it came; the voice feature reads it with its own schema. */
export const voiceTranscribe = (wav: ArrayBuffer | Uint8Array): Promise<unknown> => invokeCommand("voice_transcribe", wav);
/** The site's answer as it came, read like the transcription's. */
export const voiceUsage = (): Promise<unknown> => invokeCommand("voice_usage");

// Plugins the page calls directly.

export const openUrlCommand = (url: string, openWith?: "inAppBrowser") =>
  acknowledged("plugin:opener|open_url", openWith === undefined ? { url } : { url, with: openWith });
export const appVersion = () => invokeCommand("plugin:app|version", {}, decodeAppVersion);
export const notificationPermissionGranted = () => invokeCommand("plugin:notification|is_permission_granted", {}, decodePermission);
export const notify = (options: NotificationOptions) =>
  acknowledged(
    "plugin:notification|notify",
    options.sound == null ? { title: options.title, body: options.body } : { ...options },
  );
export const updaterCheck = () => invokeCommand("plugin:updater|check", {}, decodeUpdateOffer);
export const updaterDownloadAndInstall = (rid: number, onEvent: Channel) =>
  acknowledged("plugin:updater|download_and_install", { rid, onEvent });
export const resourcesClose = (rid: number) => acknowledged("plugin:resources|close", { rid });
export const processRestart = () => acknowledged("plugin:process|restart");
export const insets = () => invokeCommand("plugin:kest-insets|insets", {}, decodeInsets);
export const insetsOpenBrowser = (url: string) => acknowledged("plugin:kest-insets|open_browser", { url });
export const insetsCloseBrowser = () => acknowledged("plugin:kest-insets|close_browser");
