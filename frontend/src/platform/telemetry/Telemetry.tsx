// Mounts the telemetry hook beside the root; it draws nothing.

import { useTelemetry } from "./useTelemetry";

export function Telemetry(): null {
  useTelemetry();
  return null;
}
