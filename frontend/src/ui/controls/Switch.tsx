// A two-state switch for settings rows. It is a button with the switch role so that screen readers
// announce its state and Space and Enter flip it like any button.

export function Switch({
  on,
  onToggle,
  label,
  disabled = false,
}: {
  on: boolean;
  onToggle: (next: boolean) => void;
  label: string;
  disabled?: boolean;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      disabled={disabled}
      onClick={() => onToggle(!on)}
      className={`relative inline-flex h-5 w-9 shrink-0 items-center rounded-full transition-colors disabled:cursor-default disabled:opacity-50 ${
        on ? "bg-cx-inverse" : "bg-cx-chip border border-cx-card-border"
      }`}
    >
      <span
        aria-hidden
        className={`inline-block size-4 rounded-full bg-cx-card shadow transition-transform motion-reduce:transition-none ${
          on ? "translate-x-[18px]" : "translate-x-0.5"
        }`}
      />
    </button>
  );
}
