// Choosing a chat's model and effort.

export { ModelEffortPicker } from "./ModelEffortPicker";
export { keepOverride, type ModelOption, modelOptionsOf, type Override, shownValue } from "./overrides";
