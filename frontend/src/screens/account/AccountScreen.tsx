// The Account screen: the screen bar with Back, and the account section in the settings column.

import { ScreenBar } from "../../ui/controls/ScreenBar";
import { AccountSection } from "../../features/account";

export function AccountScreen({ onBack }: { onBack: () => void }) {
  return (
    <>
      <ScreenBar back={{ onClick: onBack }} title="Account" />
      <div className="min-h-0 flex-1 overflow-y-auto">
        <div className="mx-auto w-full max-w-[720px] px-4 py-4">
          <AccountSection />
        </div>
      </div>
    </>
  );
}
