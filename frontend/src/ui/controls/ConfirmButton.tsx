// A destructive button that asks twice: the caller arms it on the first click and acts on the
// second. Armed it is drawn red; while the action runs it shows the busy label.
//
//   <ConfirmButton armed={armed} busy={removing} onClick={() => (armed ? remove() : setArmed(true))} />

import { Button, type ButtonSize } from "./Button";

export type ConfirmButtonProps = {
  armed: boolean;
  busy?: boolean;
  onClick: () => void;
  disabled?: boolean;
  idleLabel?: string;
  armedLabel?: string;
  busyLabel?: string;
  size?: ButtonSize;
  title?: string;
};

export function ConfirmButton({
  armed,
  busy = false,
  onClick,
  disabled = false,
  idleLabel = "Remove",
  armedLabel = "Confirm remove",
  busyLabel = "Removing…",
  size = 24,
  title,
}: ConfirmButtonProps) {
  return (
    <Button size={size} variant={armed ? "danger" : "secondary"} disabled={disabled || busy} onClick={onClick} title={title}>
      {busy ? busyLabel : armed ? armedLabel : idleLabel}
    </Button>
  );
}
