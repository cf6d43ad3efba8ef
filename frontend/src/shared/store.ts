// The page's one door to the store library: screens and stores import from here, so the library can
// be swapped or wrapped in one place.

export { createStore, useStore } from "zustand";
export type { StoreApi } from "zustand";
export { useShallow } from "zustand/react/shallow";
export { shallow } from "zustand/vanilla/shallow";
