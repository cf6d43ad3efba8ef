// A small segmented switch between a few named choices (radio buttons that look like tabs).

export function Choice<T extends string>({
  label,
  options,
  value,
  onChange,
}: {
  label: string;
  options: ReadonlyArray<{ value: T; label: string }>;
  value: T;
  onChange: (value: T) => void;
}) {
  return (
    <div role="radiogroup" aria-label={label} className="inline-flex rounded-md bg-cx-chip p-0.5">
      {options.map((option) => (
        <button
          key={option.value}
          type="button"
          role="radio"
          aria-checked={option.value === value}
          onClick={() => onChange(option.value)}
          className={`h-6 rounded px-2 text-[12px] ${option.value === value ? "bg-cx-card text-cx-text shadow-cx-pop" : "text-cx-text-2 hover:text-cx-text"}`}
        >
          {option.label}
        </button>
      ))}
    </div>
  );
}
