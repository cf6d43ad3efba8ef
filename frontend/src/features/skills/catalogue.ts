// The popular skills offered in the Skills tab: a fixed list of publishers and their skills. A
// skill is fetched from the web address of its folder on the publisher's main branch.

export type Publisher = { title: string; repo: string; about: string };
export type CatalogueSkill = { publisher: string; name: string; path: string; summary: string };

export const BRANCH = "main";

export const PUBLISHERS: readonly Publisher[] = [
  { title: "Anthropic", repo: "anthropics/skills", about: "Document formats, design and tooling skills from Anthropic." },
  { title: "Superpowers", repo: "obra/superpowers", about: "A software-development workflow: plan, build, debug, review, finish." },
  { title: "Vercel", repo: "vercel-labs/agent-skills", about: "React, Next.js and web interface guidelines from Vercel Engineering." },
  { title: "Trail of Bits", repo: "trailofbits/skills", about: "Security review, static analysis and testing skills." },
];

const skill = (publisher: string, name: string, path: string, summary: string): CatalogueSkill => ({ publisher, name, path, summary });
const under = (name: string) => `skills/${name}`;
const plugin = (group: string, name: string) => `plugins/${group}/skills/${name}`;

export const CATALOGUE: readonly CatalogueSkill[] = [
  skill("Anthropic", "pdf", under("pdf"), "Read, merge, split, fill and create PDFs, with OCR for scans."),
  skill("Anthropic", "docx", under("docx"), "Create and edit Word documents, including tracked changes and comments."),
  skill("Anthropic", "xlsx", under("xlsx"), "Open, clean, build and convert spreadsheets, with formulas and charts."),
  skill("Anthropic", "pptx", under("pptx"), "Create, read and edit PowerPoint decks, templates and speaker notes."),
  skill("Anthropic", "frontend-design", under("frontend-design"), "Deliberate visual design for new UI instead of templated defaults."),
  skill("Anthropic", "webapp-testing", under("webapp-testing"), "Test local web apps with Playwright: screenshots, logs, UI checks."),
  skill("Anthropic", "mcp-builder", under("mcp-builder"), "Build MCP servers in Python (FastMCP) or TypeScript."),
  skill("Anthropic", "skill-creator", under("skill-creator"), "Write new skills, then evaluate and tune how they trigger."),
  skill("Anthropic", "doc-coauthoring", under("doc-coauthoring"), "A structured workflow for writing specs, proposals and decision docs."),
  skill("Anthropic", "canvas-design", under("canvas-design"), "Original posters and static visual designs as PNG or PDF."),
  skill("Anthropic", "algorithmic-art", under("algorithmic-art"), "Generative art in p5.js with seeded randomness."),
  skill("Anthropic", "theme-factory", under("theme-factory"), "Apply one of ten preset themes, or a new one, to slides, docs and pages."),
  skill("Superpowers", "brainstorming", under("brainstorming"), "Pin down intent, requirements and design before building anything."),
  skill("Superpowers", "writing-plans", under("writing-plans"), "Turn a spec into a step-by-step implementation plan before coding."),
  skill("Superpowers", "executing-plans", under("executing-plans"), "Carry out a written plan step by step in the same session."),
  skill("Superpowers", "subagent-driven-development", under("subagent-driven-development"), "Hand a plan's independent tasks to subagents, with review between."),
  skill("Superpowers", "dispatching-parallel-agents", under("dispatching-parallel-agents"), "Run independent tasks in parallel agents."),
  skill("Superpowers", "systematic-debugging", under("systematic-debugging"), "Find a bug's root cause before proposing a fix."),
  skill("Superpowers", "test-driven-development", under("test-driven-development"), "Write the failing test first, then the code."),
  skill("Superpowers", "verification-before-completion", under("verification-before-completion"), "Run the checks and read their output before claiming done."),
  skill("Superpowers", "requesting-code-review", under("requesting-code-review"), "Get the work reviewed against its requirements before merging."),
  skill("Superpowers", "receiving-code-review", under("receiving-code-review"), "Weigh review feedback on its merits instead of applying it blindly."),
  skill("Superpowers", "using-git-worktrees", under("using-git-worktrees"), "Start feature work in an isolated git worktree."),
  skill("Superpowers", "finishing-a-development-branch", under("finishing-a-development-branch"), "Decide how finished work lands: merge, PR or clean up."),
  skill("Superpowers", "writing-skills", under("writing-skills"), "Write and test new skills."),
  skill("Vercel", "vercel-react-best-practices", under("react-best-practices"), "React and Next.js performance rules for writing and reviewing code."),
  skill("Vercel", "vercel-composition-patterns", under("composition-patterns"), "React composition patterns: compound components, context, React 19 APIs."),
  skill("Vercel", "vercel-react-native-skills", under("react-native-skills"), "React Native and Expo practices for fast lists, animation and native modules."),
  skill("Vercel", "web-design-guidelines", under("web-design-guidelines"), "Review UI code against the Web Interface Guidelines."),
  skill("Trail of Bits", "differential-review", plugin("differential-review", "differential-review"), "Security-focused review of a PR, commit or diff."),
  skill("Trail of Bits", "semgrep", plugin("static-analysis", "semgrep"), "Run a Semgrep security scan, from ruleset choice to merged SARIF."),
  skill("Trail of Bits", "codeql", plugin("static-analysis", "codeql"), "Find vulnerabilities with CodeQL data-flow and taint analysis."),
  skill("Trail of Bits", "property-based-testing", plugin("property-based-testing", "property-based-testing"), "Write and debug property-based tests (Hypothesis, fast-check, proptest…)."),
  skill("Trail of Bits", "supply-chain-risk-auditor", plugin("supply-chain-risk-auditor", "supply-chain-risk-auditor"), "Audit dependencies for advisories, abandoned upstreams and install scripts."),
  skill("Trail of Bits", "modern-python", plugin("modern-python", "modern-python"), "Set up Python projects with uv, ruff and ty."),
];

export const repoUrl = (repo: string) => `https://github.com/${repo}`;

/** What `skills.fetch` is given for a catalogue skill: the web address of its folder. */
export function catalogueSource(entry: CatalogueSkill): string {
  const publisher = PUBLISHERS.find((p) => p.title === entry.publisher);
  return `${repoUrl(publisher?.repo ?? "")}/tree/${BRANCH}/${entry.path}`;
}
