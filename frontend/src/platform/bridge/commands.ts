// One wrapper per native command, each with the command's fixed argument keys. They add nothing of
// their own: no catching, no retries, no time-outs. A rejection carries the native failure as it
// came (see errors.ts); deadlines belong to the native side and retries to the callers. Where a
// wrapper decodes its answer (replyDecode.ts), an answer that does not read rejects the same way.

import { invokeCommand, type Channel, type InvokeOptions } from "./ipc";
import { decodeHostList, decodeTelemetryState, decodeTerminalOpened, decodeUpdateFailure } from "./replyDecode";
import type {
  AccountMachines,
  AccountStatus,
  AppIconState,
  BackendConfig,
  Capture,
  EditorId,
  EditorInfo,
  EditorSshStatus,
  HistoryCopy,
  HistoryStatus,
  HostRecord,
  Insets,
  InstallResult,
  LinearIssueDetail,
  LinearIssueSummary,
  LinearStatus,
  NetMachine,
  NotificationOptions,
  PortForward,
  PortHolder,
  PortOpened,
  PushDeviceInfo,
  PushGwResult,
  PushTap,
  Rect,
  SlackStatus,
  SlackThread,
  TelemetryState,
  TerminalOpened,
  UpdateFailureReport,
  UpdateOffer,
} from "./types";

// Desktop shell.

export const setAppIcon = (state: AppIconState) => invokeCommand<null>("set_app_icon", { state });
export const telemetryReportError = (report: { name: string; message: string; stack: string | null; handled: boolean }) =>
  invokeCommand<null>("telemetry_report_error", {
    name: report.name,
    message: report.message,
    stack: report.stack,
    handled: report.handled,
  });
export const telemetrySet = async (choices: { crashReports?: boolean; usage?: boolean }): Promise<TelemetryState> =>
  decodeTelemetryState(await invokeCommand("telemetry_set", { crashReports: choices.crashReports, usage: choices.usage }));
export const telemetryStatus = async (): Promise<TelemetryState> => decodeTelemetryState(await invokeCommand("telemetry_status"));

// Gateway client.

export const gwConnectP2p = (hostId: string) => invokeCommand<null>("gw_connect_p2p", { hostId });
export const gwEventsRegister = (channel: Channel, page: string) =>
  invokeCommand<null>("gw_events_register", { channel, page });
/** The result as it came; `gwRequest` hands it to the caller's decoder. */
export const gwRequestCommand = (hostId: string, method: string, params: unknown, page: string): Promise<unknown> =>
  invokeCommand("gw_request", { hostId, method, params, page });

// Port forwarding.

export const portsClaim = (port: number, pid: number) => invokeCommand<null>("ports_claim", { port, pid });
export const portsClose = (id: string) => invokeCommand<null>("ports_close", { id });
export const portsHolders = (localPorts: number[]) => invokeCommand<PortHolder[]>("ports_holders", { localPorts });
export const portsList = () => invokeCommand<PortForward[]>("ports_list");
export const portsOpen = (hostId: string, remote: number, local: number, fallback: boolean) =>
  invokeCommand<PortOpened>("ports_open", { hostId, remote, local, fallback });
export const portsSetMachines = (machines: NetMachine[]) => invokeCommand<null>("ports_set_machines", { machines });

// Account and site.

export const accountRefresh = () => invokeCommand<AccountStatus>("account_refresh");
export const accountSignInBegin = () => invokeCommand<AccountStatus>("account_sign_in_begin");
export const accountSignInCancel = () => invokeCommand<AccountStatus>("account_sign_in_cancel");
export const accountSignOut = () => invokeCommand<AccountStatus>("account_sign_out");
export const accountStatus = () => invokeCommand<AccountStatus>("account_status");
export const backendConfig = () => invokeCommand<BackendConfig>("backend_config");
export const backendConfigSet = (siteOrigin: string | null, relayUrl: string | null) =>
  invokeCommand<BackendConfig>("backend_config_set", { siteOrigin, relayUrl });

// Machine directory.

export const accountLinkHost = (hostId: string) => invokeCommand<AccountMachines | null>("account_link_host", { hostId });
export const accountMachineApprove = (code: string) =>
  invokeCommand<AccountMachines | null>("account_machine_approve", { code });
export const accountMachineRemove = (id: string) => invokeCommand<AccountMachines | null>("account_machine_remove", { id });
export const accountMachines = () => invokeCommand<AccountMachines>("account_machines");
export const collabLink = (hostA: string, hostB: string, on: boolean) =>
  invokeCommand<null>("collab_link", { hostA, hostB, on });
export const hostConnect = (hostId: string) => invokeCommand<unknown>("host_connect", { hostId });
export const hostForget = (hostId: string, options?: InvokeOptions) => invokeCommand<null>("host_forget", { hostId }, options);
export const hostList = async (): Promise<HostRecord[]> => decodeHostList(await invokeCommand("host_list"));
export const pairingSave = (hostId: string, pairing: string) => invokeCommand<null>("pairing_save", { hostId, pairing });

// Gateway installation and updates.

export const gatewayPushGw = (hostId: string, whenIdle: boolean, allowDowngrade = false) =>
  invokeCommand<PushGwResult>("gateway_push_gw", { hostId, whenIdle, allowDowngrade });
export const hostInstall = (alias: string) => invokeCommand<InstallResult>("host_install", { alias });
/** An absent result reads as no report. */
export const lastGatewayUpdateFailure = async (): Promise<UpdateFailureReport | null> =>
  decodeUpdateFailure(await invokeCommand("last_gateway_update_failure"));
export const updateLocalGateway = () => invokeCommand<string>("update_local_gateway");
/** The command that installs this computer's gateway as a service, naming the app's own gw by its full path. */
export const localGatewayInstallCommand = () => invokeCommand<string>("local_gateway_install_command");

// Session streams.

export const historyClear = () => invokeCommand<null>("history_clear");
export const historyForget = (hostId: string, sessionId: string) =>
  invokeCommand<null>("history_forget", { hostId, sessionId });
export const historyRead = (hostId: string, sessionId: string) =>
  invokeCommand<HistoryCopy | null>("history_read", { hostId, sessionId });
export const historySetEnabled = (enabled: boolean) => invokeCommand<null>("history_set_enabled", { enabled });
export const historyStatus = () => invokeCommand<HistoryStatus>("history_status");
export const terminalClose = (id: number) => invokeCommand<null>("terminal_close", { id });
export const terminalEnd = (id: number) => invokeCommand<null>("terminal_end", { id });
export const terminalOpen = (args: {
  hostId: string;
  cols: number;
  rows: number;
  onOutput: Channel;
  page: string;
  chat: string | null;
  cwd: string | null;
}): Promise<TerminalOpened> =>
  invokeCommand("terminal_open", {
    hostId: args.hostId,
    cols: args.cols,
    rows: args.rows,
    onOutput: args.onOutput,
    page: args.page,
    chat: args.chat,
    cwd: args.cwd,
  }).then(decodeTerminalOpened);
export const terminalResize = (id: number, cols: number, rows: number) =>
  invokeCommand<null>("terminal_resize", { id, cols, rows });
export const terminalWrite = (id: number, data: string) => invokeCommand<null>("terminal_write", { id, data });

// Editors and the preview.

export const editorList = () => invokeCommand<EditorInfo[]>("editor_list");
export const editorOpen = (editor: EditorId, hostId: string, path: string) =>
  invokeCommand<null>("editor_open", { editor, hostId, path });
export const editorSetMachines = (machines: NetMachine[]) => invokeCommand<null>("editor_set_machines", { machines });
export const editorSshInstall = () => invokeCommand<null>("editor_ssh_install");
export const editorSshStatus = () => invokeCommand<EditorSshStatus>("editor_ssh_status");
export const editorSshUninstall = () => invokeCommand<null>("editor_ssh_uninstall");
export const previewCapture = () => invokeCommand<Capture>("preview_capture");
export const previewClose = () => invokeCommand<null>("preview_close");
export const previewNavigate = (action: "reload" | "back" | "forward") => invokeCommand<null>("preview_navigate", { action });
export const previewOpen = (url: string, rect: Rect) => invokeCommand<null>("preview_open", { url, rect });
export const previewPick = (on: boolean) => invokeCommand<null>("preview_pick", { on });
export const previewSetBounds = (rect: Rect) => invokeCommand<null>("preview_set_bounds", { rect });

// Integrations.

export const linearConnect = (key: string) => invokeCommand<LinearStatus | null>("linear_connect", { key });
export const linearDisconnect = () => invokeCommand<LinearStatus | null>("linear_disconnect");
export const linearIssue = (key: string) => invokeCommand<LinearIssueDetail>("linear_issue", { key });
export const linearIssues = (query: string | null, mine: boolean, limit: number | null) =>
  invokeCommand<LinearIssueSummary[]>("linear_issues", { query, mine, limit });
export const linearStatus = () => invokeCommand<LinearStatus>("linear_status");
export const macosNotificationPermission = () => invokeCommand<unknown>("macos_notification_permission");
export const macosRequestNotificationPermission = () => invokeCommand<unknown>("macos_request_notification_permission");
export const macosSendNotification = (options: NotificationOptions) =>
  invokeCommand<unknown>("macos_send_notification", { options });
export const pushAccountRegister = (device: {
  deviceId: string;
  platform: string;
  deviceToken: string;
  sandbox: boolean;
  devicePubkey: string;
  label: string;
}) =>
  invokeCommand<null>("push_account_register", {
    deviceId: device.deviceId,
    platform: device.platform,
    deviceToken: device.deviceToken,
    sandbox: device.sandbox,
    devicePubkey: device.devicePubkey,
    label: device.label,
  });
export const pushAccountUnregister = (deviceId: string) => invokeCommand<null>("push_account_unregister", { deviceId });
export const pushGrant = (platform: string, deviceToken: string, sandbox: boolean) =>
  invokeCommand<{ grant: string; expires_at: number }>("push_grant", { platform, deviceToken, sandbox });
export const pushRegisterDevice = () => invokeCommand<PushDeviceInfo>("push_register_device");
export const pushTakeLaunchTap = () => invokeCommand<PushTap | null>("push_take_launch_tap");
export const slackConnect = (token: string) => invokeCommand<SlackStatus>("slack_connect", { token });
export const slackDisconnect = (kind: "user" | "bot" | null = null) => invokeCommand<SlackStatus>("slack_disconnect", { kind });
export const slackNotify = (text: string) => invokeCommand<null>("slack_notify", { text });
export const slackShare = (hostId: string, machine: string | null) =>
  invokeCommand<unknown>("slack_share", { hostId, machine });
export const slackStatus = () => invokeCommand<SlackStatus>("slack_status");
export const slackThread = (url: string) => invokeCommand<SlackThread>("slack_thread", { url });
/** The recording goes as the raw request body: a 16 kHz mono 16-bit PCM WAV file. */
export const voiceTranscribe = (wav: ArrayBuffer | Uint8Array) => invokeCommand<unknown>("voice_transcribe", wav);
export const voiceUsage = () => invokeCommand<unknown>("voice_usage");

// Plugins the page calls directly.

export const openUrlCommand = (url: string, openWith?: "inAppBrowser") =>
  invokeCommand<unknown>("plugin:opener|open_url", openWith === undefined ? { url } : { url, with: openWith });
export const appVersion = () => invokeCommand<string>("plugin:app|version");
export const notificationPermissionGranted = () => invokeCommand<boolean>("plugin:notification|is_permission_granted");
export const notify = (options: NotificationOptions) =>
  invokeCommand<unknown>(
    "plugin:notification|notify",
    options.sound == null ? { title: options.title, body: options.body } : { ...options },
  );
export const updaterCheck = () => invokeCommand<UpdateOffer | null>("plugin:updater|check");
export const updaterDownloadAndInstall = (rid: number, onEvent: Channel) =>
  invokeCommand<unknown>("plugin:updater|download_and_install", { rid, onEvent });
export const resourcesClose = (rid: number) => invokeCommand<unknown>("plugin:resources|close", { rid });
export const processRestart = () => invokeCommand<unknown>("plugin:process|restart");
export const insets = () => invokeCommand<Insets>("plugin:kest-insets|insets");
export const insetsOpenBrowser = (url: string) => invokeCommand<unknown>("plugin:kest-insets|open_browser", { url });
export const insetsCloseBrowser = () => invokeCommand<unknown>("plugin:kest-insets|close_browser");
