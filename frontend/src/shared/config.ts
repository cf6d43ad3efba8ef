// Build configuration of the page. The download host serves gw releases and their installer; a
// build points it elsewhere with VITE_KEST_DOWNLOAD_HOST (the same address as the native side's
// KEST_DOWNLOAD_HOST).

const configured: unknown = import.meta.env.VITE_KEST_DOWNLOAD_HOST;

export const DOWNLOAD_HOST: string = (
  typeof configured === "string" && configured.trim() !== "" ? configured.trim() : "https://download.kestrane.invalid"
).replace(/\/+$/, "");
