// Telemetry on the page: the user's choices, usage analytics and the page's error reports.

export { analyticsAgentId, startAnalytics, stopAnalytics, trackEvent, type UsageEvent } from "./analytics";
export { installErrorReports, reportError } from "./errorReports";
export { Telemetry } from "./Telemetry";
export { applyUsageConsent, loadTelemetryStatus, setTelemetry, syncGatewayCrashReports, telemetryStore } from "./store";
export { useTelemetry } from "./useTelemetry";
