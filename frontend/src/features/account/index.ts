// Signing in to a relay: the account section with its machines and the server dialog.

export { AccountSection } from "./AccountSection";
