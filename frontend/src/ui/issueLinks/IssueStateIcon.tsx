// The state icons of GitHub and Linear issues.

export type IssueStateIconProps = { provider: string; state?: string | null; label?: string; size?: number };

export function IssueStateIcon({ provider, state, label, size = 14 }: IssueStateIconProps) {
  const a11y = label === undefined ? { "aria-hidden": true as const } : { role: "img", "aria-label": label };
  const frame = { width: size, height: size, viewBox: "0 0 16 16", ...a11y };
  const title = label === undefined ? null : <title>{label}</title>;
  if (provider === "github") {
    const colour = state === "closed" ? "var(--cx-issue-closed)" : "var(--cx-green)";
    return (
      <svg {...frame} data-icon={state === "closed" ? "github-closed" : "github-open"}>
        {title}
        <circle cx="8" cy="8" r="6.25" fill="none" stroke={colour} strokeWidth="1.5" />
        <circle cx="8" cy="8" r="1.75" fill={colour} />
      </svg>
    );
  }
  switch (state) {
    case "completed":
      return (
        <svg {...frame} data-icon="linear-completed">
          {title}
          <circle cx="8" cy="8" r="7" fill="var(--cx-blue)" />
          <path d="M5 8.2 7.1 10.2 11 6" fill="none" stroke="white" strokeWidth="1.6" strokeLinecap="round" strokeLinejoin="round" />
        </svg>
      );
    case "canceled":
      return (
        <svg {...frame} data-icon="linear-canceled">
          {title}
          <circle cx="8" cy="8" r="7" fill="var(--cx-text-3)" />
          <path d="M5.5 5.5 10.5 10.5M10.5 5.5 5.5 10.5" stroke="white" strokeWidth="1.6" strokeLinecap="round" />
        </svg>
      );
    case "started":
      return (
        <svg {...frame} data-icon="linear-started">
          {title}
          <circle cx="8" cy="8" r="6.25" fill="none" stroke="var(--cx-yellow)" strokeWidth="1.5" />
          <path d="M8 3.5a4.5 4.5 0 0 1 0 9Z" fill="var(--cx-yellow)" />
        </svg>
      );
    case "backlog":
    case "triage":
      return (
        <svg {...frame} data-icon="linear-backlog">
          {title}
          <circle cx="8" cy="8" r="6.25" fill="none" stroke="var(--cx-text-3)" strokeWidth="1.5" strokeDasharray="2.2 1.8" />
        </svg>
      );
    default:
      return (
        <svg {...frame} data-icon="linear-unstarted">
          {title}
          <circle cx="8" cy="8" r="6.25" fill="none" stroke="var(--cx-text-3)" strokeWidth="1.5" />
        </svg>
      );
  }
}

/** The plain grey ring shown while a chat's issue has no live state. */
export function NoStateIcon({ size = 14 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 16 16" aria-hidden="true" data-icon="no-state">
      <circle cx="8" cy="8" r="6.25" fill="none" stroke="var(--cx-text-3)" strokeWidth="1.5" />
    </svg>
  );
}
