// The tag that marks this page's own status subscriptions among every notification a machine
// sends, kept across reloads so that a reloaded page still recognises its renewed subscriptions.

export const SUBSCRIPTION_TAG_KEY = "gw.subscriptionTag";
const TAG_FORM = /^[0-9a-f]{8}$/;

function randomTag(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID().slice(0, 8);
  let out = "";
  for (let i = 0; i < 8; i++) out += Math.floor(Math.random() * 16).toString(16);
  return out;
}

/** The stored tag, or a new one stored now; empty when local storage fails. */
export function loadSubscriptionTag(): string {
  try {
    const stored = window.localStorage.getItem(SUBSCRIPTION_TAG_KEY);
    if (stored !== null && TAG_FORM.test(stored)) return stored;
    const tag = randomTag();
    window.localStorage.setItem(SUBSCRIPTION_TAG_KEY, tag);
    return tag;
  } catch {
    return "";
  }
}

export const fleetSubscriptionPrefix: string = `fleet:${loadSubscriptionTag()} `;
