// Choosing a machine and connecting to it.

export { MachinePicker, useMachineConnect } from "./MachinePicker";
