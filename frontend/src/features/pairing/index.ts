// Pairing a machine with a pairing string.

export { PairingForm } from "./PairingForm";
