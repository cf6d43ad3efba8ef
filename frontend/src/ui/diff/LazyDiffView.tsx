// The diff view as every caller uses it: its module loads on first use, and until then an empty
// box of about the height the diff will take keeps the layout still.

import { lazy, Suspense } from "react";
import { estimatedHeight } from "./budget";
import type { DiffViewProps } from "./DiffView";

export type { Annotation, DiffReview, DiffViewProps, Selection, Side } from "./DiffView";

const DiffViewModule = lazy(() => import("./DiffView"));

const COLLAPSED_MAX_HEIGHT = 384;

export function DiffPlaceholder({ diff, expanded = false }: { diff: string; expanded?: boolean }) {
  const height = estimatedHeight(diff);
  return <div aria-hidden="true" data-testid="diff-placeholder" style={{ height: expanded ? height : Math.min(height, COLLAPSED_MAX_HEIGHT) }} />;
}

export function LazyDiffView(props: DiffViewProps) {
  return (
    <Suspense fallback={<DiffPlaceholder diff={props.diff} expanded={props.expanded} />}>
      <DiffViewModule {...props} />
    </Suspense>
  );
}
