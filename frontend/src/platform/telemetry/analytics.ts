// Usage analytics: a handful of named events, sent through the analytics SDK only while the user
// allows it. The SDK is loaded on first start, keeps nothing in cookies or the web view's storage,
// collects nothing by itself, and each event leaves with the allowlisted properties only.
//
//   trackEvent({ name: "chat_started", agent_id: analyticsAgentId(agent) });

import type { CaptureResult, PostHog, PostHogConfig } from "posthog-js";

export type UsageConfig = { key: string; host: string };

export type UsageEvent =
  | { name: "app_opened" }
  | { name: "chat_started"; agent_id: string }
  | { name: "chat_turn_completed"; agent_id: string }
  | { name: "agent_installed"; agent_id: string }
  | { name: "machine_added"; kind: "pairing" | "ssh" | "local" }
  | { name: "sign_in_completed" };

/** The only properties an event may carry when it leaves; the SDK's own included. */
export const ALLOWED_PROPERTIES: ReadonlySet<string> = new Set([
  "token",
  "distinct_id",
  "$lib",
  "$lib_version",
  "$os",
  "$os_version",
  "$browser",
  "$browser_version",
  "$device_type",
  "$screen_width",
  "$screen_height",
  "$insert_id",
  "$process_person_profile",
  "app_version",
  "kind",
  "agent_id",
]);

const QUEUE_LIMIT = 20;
const AGENT_ID = /^[a-z0-9][a-z0-9_-]{0,39}$/;

/** Agent ids of the built-in agents travel as they are; ids the user made up become "custom". */
export function analyticsAgentId(id: string | null | undefined): string {
  return typeof id === "string" && AGENT_ID.test(id) ? id : "custom";
}

type Client = Pick<PostHog, "init" | "capture">;

type AnalyticsState = {
  client: Client | null;
  capturing: boolean;
  wanted: boolean;
  appVersion: string;
  /** Events recorded before capturing began; gone for good at the first start or stop. */
  queue: UsageEvent[] | null;
};

const state: AnalyticsState = { client: null, capturing: false, wanted: false, appVersion: "", queue: [] };
let loading: Promise<Client> | null = null;

// The page's own instance, not the SDK's process-wide one, so that nothing else can set it up
// with other options.
function loadSdk(): Promise<Client> {
  loading ??= import("posthog-js").then(
    (module) => new module.PostHog(),
    (error: unknown) => {
      // Forgotten, so that a later start tries again.
      loading = null;
      throw error;
    },
  );
  return loading;
}

/**
 * The SDK's last look at an event: nothing leaves while capturing is off (the SDK's own consent
 * switch would keep its state in a cookie or the web view's storage), person property updates are
 * dropped, and only allowlisted properties stay.
 */
export function keepAllowed(event: CaptureResult | null): CaptureResult | null {
  if (event === null || !state.capturing) return null;
  const properties: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(event.properties ?? {})) {
    if (ALLOWED_PROPERTIES.has(key)) properties[key] = value;
  }
  const kept = { ...event, properties } as CaptureResult & { $set?: unknown; $set_once?: unknown; $unset?: unknown };
  delete kept.$set;
  delete kept.$set_once;
  delete kept.$unset;
  return kept;
}

/** How the SDK is set up: memory only, every automatic collection off, the sending hook above. */
export function sdkOptions(config: UsageConfig, distinctId: string): Partial<PostHogConfig> {
  return {
    api_host: config.host,
    bootstrap: { distinctID: distinctId },
    persistence: "memory",
    disable_persistence: true,
    disable_cookie: true,
    person_profiles: "identified_only",
    autocapture: false,
    capture_pageview: false,
    capture_pageleave: false,
    capture_exceptions: false,
    capture_dead_clicks: false,
    capture_heatmaps: false,
    enable_heatmaps: false,
    capture_performance: false,
    rageclick: false,
    disable_session_recording: true,
    disable_surveys: true,
    disable_surveys_automatic_display: true,
    disable_product_tours: true,
    disable_conversations: true,
    disable_web_experiments: true,
    disable_external_dependency_loading: true,
    advanced_disable_flags: true,
    advanced_disable_feature_flags: true,
    advanced_disable_feature_flags_on_first_load: true,
    save_referrer: false,
    save_campaign_params: false,
    mask_personal_data_properties: true,
    before_send: keepAllowed,
  };
}

function send(client: Client, event: UsageEvent): void {
  const { name, ...properties } = event;
  client.capture(name, { ...properties, app_version: state.appVersion });
}

/** Sends the event while capturing; before that, holds up to 20 of them; otherwise drops it. */
export function trackEvent(event: UsageEvent): void {
  if (state.capturing && state.client !== null) send(state.client, event);
  else if (state.queue !== null && state.queue.length < QUEUE_LIMIT) state.queue.push(event);
}

export function startAnalytics(config: UsageConfig, distinctId: string, appVersion: string): void {
  state.appVersion = appVersion;
  state.wanted = true;
  loadSdk().then(
    (sdk) => {
      if (!state.wanted || state.capturing) return;
      if (state.client === null) {
        sdk.init(config.key, sdkOptions(config, distinctId));
        state.client = sdk;
      }
      state.capturing = true;
      const queued = state.queue ?? [];
      state.queue = null;
      for (const event of queued) send(sdk, event);
    },
    (error: unknown) => console.warn("usage data: could not start", error),
  );
}

export function stopAnalytics(): void {
  state.queue = null;
  state.wanted = false;
  // A loaded client stops with this: its sending hook lets nothing through while capturing is off.
  state.capturing = false;
}
