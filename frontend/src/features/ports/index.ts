// Forwarding agents' ports to this computer: the page-wide forwarder and the Ports section.

export { PortsSection, portsSectionShown, usePortsView } from "./PortsSection";
export { EMPTY_PORTS, type ListedPort, type Mode } from "./model";
export { portsRuntime } from "./runtime";
export { usePortForwarding } from "./usePortForwarding";
