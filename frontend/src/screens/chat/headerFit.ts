// Which optional parts the chat header keeps at its measured width: the fixed parts are taken off
// first, then parent, branch, token text and issue are dropped in this order while the rest
// still needs more room than is left.

export const HEADER_BASE = 40;
export const ICON_BUTTON = 32;
const CHAR = 6.6;
const WIDE_CHAR = 7.3;

export type HeaderParts = {
  width: number;
  /** Width of the show-sidebar control while the sidebar is closed (0 when open). */
  sidebarControl: number;
  /** How many of the menu, details, terminal, editor and close buttons are present. */
  buttons: number;
  agent: string | null;
  hasPercentage: boolean;
  /** 304, plus 200 with the offer to continue elsewhere; 0 without a notice. */
  notice: number;
  title: string;
  parent: string | null;
  branch: string | null;
  tokenText: string | null;
  issueText: string | null;
};

export type Dropped = { parent: boolean; branch: boolean; tokens: boolean; issue: boolean };

export const titleWidth = (title: string) => Math.min(320, Math.max(120, WIDE_CHAR * title.length));
const agentWidth = (agent: string) => CHAR * agent.length + 14;
const textWidth = (text: string) => WIDE_CHAR * text.length + 14;
const issueWidth = (text: string) => 36 + CHAR * text.length + 14;
const parentWidth = (title: string) => Math.min(240, 34 + CHAR * title.length) + 14;

export function fitHeader(parts: HeaderParts): Dropped {
  const space =
    parts.width -
    HEADER_BASE -
    parts.sidebarControl -
    ICON_BUTTON * parts.buttons -
    (parts.agent !== null ? agentWidth(parts.agent) : 0) -
    (parts.hasPercentage ? 86 : 0) -
    parts.notice;
  const widths = {
    parent: parts.parent !== null ? parentWidth(parts.parent) : 0,
    branch: parts.branch !== null ? textWidth(parts.branch) : 0,
    tokens: parts.tokenText !== null ? textWidth(parts.tokenText) : 0,
    issue: parts.issueText !== null ? issueWidth(parts.issueText) : 0,
  };
  const dropped: Dropped = { parent: false, branch: false, tokens: false, issue: false };
  let need = titleWidth(parts.title) + widths.parent + widths.branch + widths.tokens + widths.issue;
  for (const part of ["parent", "branch", "tokens", "issue"] as const) {
    if (need <= space) break;
    if (widths[part] === 0) continue;
    dropped[part] = true;
    need -= widths[part];
  }
  return dropped;
}
