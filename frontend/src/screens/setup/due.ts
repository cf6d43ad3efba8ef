// Whether the page opens on the setup wizard: at first start on a computer inside the shell, until
// setup was finished once. Phones and tablets have their own machines screen; an ordinary browser
// has no computer of its own to set up. Kept apart from the wizard so that asking does not load it.
//
//   const setupDue = useSetupDue();
//   const SetupWizard = lazy(() => import("./SetupWizard"));

import { inShell } from "../../platform/bridge/ipc";
import { isPhoneOrTablet } from "../../platform/bridge/platform";
import { useStore } from "../../shared/store";
import { onboardedStore } from "../../platform/storage/stores";

export function setupDueAtStart({ onboarded, inShell, phoneOrTablet }: { onboarded: boolean; inShell: boolean; phoneOrTablet: boolean }): boolean {
  return inShell && !phoneOrTablet && !onboarded;
}

export function useSetupDue(): boolean {
  const onboarded = useStore(onboardedStore, (s) => s.onboarded);
  return setupDueAtStart({ onboarded, inShell, phoneOrTablet: isPhoneOrTablet });
}

/** What the app frame does when the wizard finishes: setup is not due again. */
export function markSetupDone(): void {
  onboardedStore.getState().markOnboarded();
}
