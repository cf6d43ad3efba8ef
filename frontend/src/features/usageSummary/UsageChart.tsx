// The usage chart: one stacked bar per day of the window, grouped by model, agent or token type,
// in tokens or in cost, with a legend, a tooltip per day and the scale at the left.

import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { formatDollars, formatTokens } from "../../shared/figures";
import { BreakdownTable } from "../../ui/usage/BreakdownTable";
import { Tooltip } from "../../ui/controls/Tooltip";
import {
  axisMoney,
  CHART_HEIGHT,
  chartGeometry,
  chartSeries,
  compactTokens,
  dayLabel,
  daySegments,
  labelledDays,
  longDay,
  modelRefOf,
  niceTop,
  OTHER_KEY,
  PLOT_HEIGHT,
  PLOT_LEFT,
  PLOT_TOP,
  segmentPath,
  seriesColour,
  shortDay,
  SERIES_SLOTS,
  valueY,
  type DayBucket,
  type Grouping,
  type Names,
  type Series,
  type Show,
} from "./summary";

export type UsageChartProps = { days: readonly DayBucket[]; slots: ReadonlyMap<string, number>; names: Names };

const LABEL_X = 32;
const DEFAULT_WIDTH = 640;

/** The container's width, followed as it changes. */
function useWidth() {
  const ref = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);
  useEffect(() => {
    const node = ref.current;
    if (node === null) return;
    setWidth(node.clientWidth);
    const observer = new ResizeObserver(() => setWidth(node.clientWidth));
    observer.observe(node);
    return () => observer.disconnect();
  }, []);
  return { ref, width: width > 0 ? width : DEFAULT_WIDTH };
}

function Choice({ label, options, value, onChange }: { label: string; options: ReadonlyArray<{ value: string; label: string }>; value: string; onChange: (v: string) => void }) {
  return (
    <div role="group" aria-label={label} className="flex items-center gap-1 text-[12px]">
      <span className="mr-1 text-cx-text-3">{label}</span>
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          aria-pressed={o.value === value}
          onClick={() => onChange(o.value)}
          className={`rounded px-2 py-0.5 ${o.value === value ? "bg-cx-chip text-cx-text" : "text-cx-text-2 hover:bg-cx-chip"}`}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

const amountText = (value: number | null, show: Show) => (value === null ? "—" : show === "tokens" ? formatTokens(value) : formatDollars(value));

function Swatch({ colour }: { colour: string }) {
  return <span aria-hidden="true" className="mr-1.5 inline-block size-2 shrink-0 rounded-sm" style={{ background: colour }} />;
}

type TipRow = { key: string; name: string; colour?: string; tokens: number | null; cost: number | null };

function DayTip({ day, grouping, show, series, names }: { day: DayBucket; grouping: Grouping; show: Show; series: readonly Series[]; names: Names }) {
  let body: ReactNode;
  const costOf = (v: number | null) => (v === null ? "—" : formatDollars(v));
  if (grouping === "type") body = <BreakdownTable value={day.usage} plain />;
  else if (day.total === 0 && !((day.usage.total.cost ?? 0) > 0)) body = <div>No usage</div>;
  else {
    let rows: TipRow[];
    if (grouping === "agent") {
      rows = series.flatMap((s) => {
        const b = day.byAgentUsage.get(s.key);
        if (b === undefined || !((b.total.tokens ?? 0) > 0 || (b.total.cost ?? 0) > 0)) return [];
        return [{ key: s.key, name: s.name, tokens: b.total.tokens, cost: b.total.cost }];
      });
    } else {
      const top = new Map(series.filter((s) => s.key !== OTHER_KEY).map((s) => [s.key, s.colour]));
      const value = (b: DayBucket["usage"]) => (show === "tokens" ? (b.total.tokens ?? 0) : (b.total.cost ?? 0));
      rows = [...day.byModelUsage]
        .filter(([, b]) => (b.total.tokens ?? 0) > 0 || (b.total.cost ?? 0) > 0)
        .sort((a, b) => value(b[1]) - value(a[1]))
        .map(([key, b]) => ({ key, name: names.model(modelRefOf(key)), colour: top.get(key) ?? seriesColour(SERIES_SLOTS), tokens: b.total.tokens, cost: b.total.cost }));
    }
    body = (
      <table className="w-full text-[12px]">
        <thead className="opacity-70">
          <tr>
            <th className="text-left font-normal">
              <span className="sr-only">{grouping === "agent" ? "Agent" : "Model"}</span>
            </th>
            <th className="pl-3 text-right font-normal">Tokens</th>
            <th className="pl-3 text-right font-normal">Est. cost</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((r) => (
            <tr key={r.key}>
              <th scope="row" className="text-left font-normal">
                <span className="inline-flex items-center">
                  {r.colour !== undefined && <Swatch colour={r.colour} />}
                  {r.name}
                </span>
              </th>
              <td className="pl-3 text-right tabular-nums">{r.tokens === null ? "—" : formatTokens(r.tokens)}</td>
              <td className="pl-3 text-right tabular-nums">{costOf(r.cost)}</td>
            </tr>
          ))}
          {rows.length > 1 && (
            <tr className="font-semibold">
              <th scope="row" className="text-left">
                Total
              </th>
              <td className="pl-3 text-right tabular-nums">{formatTokens(day.total)}</td>
              <td className="pl-3 text-right tabular-nums">{costOf(day.usage.total.cost)}</td>
            </tr>
          )}
        </tbody>
      </table>
    );
  }
  return (
    <div className="flex flex-col gap-1 py-0.5">
      <div className="font-semibold">{longDay(day.dayMs)}</div>
      {body}
    </div>
  );
}

export function UsageChart({ days, slots, names }: UsageChartProps) {
  const [show, setShow] = useState<Show>("tokens");
  const [chosen, setGrouping] = useState<Grouping>("model");
  const [hovered, setHovered] = useState<string | null>(null);
  // Cost has no split by token type: that choice falls back to the agents.
  const grouping: Grouping = show === "cost" && chosen === "type" ? "agent" : chosen;
  const series = useMemo(() => chartSeries(days, grouping, show, slots, names), [days, grouping, show, slots, names]);
  const { ref, width } = useWidth();
  const geometry = chartGeometry(width);
  const dayTotals = days.map((_, i) => series.reduce((n, s) => n + (s.values[i] ?? 0), 0));
  const top = niceTop(Math.max(0, ...dayTotals));
  const scale = (v: number) => (v === 0 ? "0" : show === "tokens" ? compactTokens(v) : axisMoney(v));
  const legend = series.filter((s) => s.total > 0);
  const modelless = grouping === "model" && series.some((s) => s.key !== OTHER_KEY && s.model === undefined);
  const labelled = labelledDays();

  const groupOptions = [
    { value: "model", label: "Model" },
    { value: "agent", label: "Agent" },
    ...(show === "tokens" ? [{ value: "type", label: "Token type" }] : []),
  ];

  return (
    <div>
      <div className="mb-2 flex flex-wrap items-center gap-x-4 gap-y-1">
        <Choice
          label="Show"
          options={[
            { value: "tokens", label: "Tokens" },
            { value: "cost", label: "Cost" },
          ]}
          value={show}
          onChange={(v) => {
            const next: Show = v === "cost" ? "cost" : "tokens";
            setShow(next);
            if (next === "cost" && chosen === "type") setGrouping("agent");
          }}
        />
        <Choice label="Group by" options={groupOptions} value={grouping} onChange={(v) => setGrouping(v === "agent" ? "agent" : v === "type" ? "type" : "model")} />
      </div>
      <div ref={ref} className="relative w-full" style={{ height: CHART_HEIGHT }}>
        {days.map((day, i) => (
          <Tooltip key={day.dayMs} content={<DayTip day={day} grouping={grouping} show={show} series={series} names={names} />} side="right" maxWidth={420}>
            <div
              role="img"
              tabIndex={0}
              aria-label={dayLabel(day)}
              className="absolute rounded-sm outline-none hover:bg-cx-chip focus-visible:bg-cx-chip"
              style={{ left: geometry.slotX(i), width: geometry.slot, top: PLOT_TOP, height: PLOT_HEIGHT }}
            />
          </Tooltip>
        ))}
        <svg aria-hidden="true" className="pointer-events-none absolute inset-0" width={width} height={CHART_HEIGHT}>
          {[0, top / 2, top].map((v) => (
            <g key={v}>
              <line x1={PLOT_LEFT} x2={width} y1={valueY(v, top)} y2={valueY(v, top)} stroke="var(--cx-border-soft)" strokeWidth={1} />
              <text x={LABEL_X} y={valueY(v, top)} dy="0.32em" textAnchor="end" fontSize={10} fill="var(--cx-text-3)">
                {scale(v)}
              </text>
            </g>
          ))}
          {days.map((day, i) =>
            daySegments(series, i, top).map((seg) => (
              <path
                key={`${day.dayMs}:${seg.key}`}
                d={segmentPath(geometry.barX(i), geometry.bar, seg)}
                fill={seg.colour}
                opacity={hovered !== null && hovered !== seg.key ? 0.2 : 1}
              />
            )),
          )}
          {labelled.map((i) => {
            const day = days[i];
            if (day === undefined) return null;
            const last = i === days.length - 1;
            return (
              <text
                key={day.dayMs}
                x={last ? geometry.barX(i) + geometry.bar : geometry.slotX(i) + geometry.slot / 2}
                y={CHART_HEIGHT - 4}
                textAnchor={last ? "end" : "middle"}
                fontSize={10}
                fill="var(--cx-text-3)"
              >
                {shortDay(day.dayMs)}
              </text>
            );
          })}
        </svg>
      </div>
      {legend.length > 0 && (
        <ul aria-label="Legend" className="mt-2 flex flex-wrap gap-x-4 gap-y-1 text-[12px]">
          {legend.map((s) => (
            <li key={s.key} className="flex items-center" onMouseEnter={() => setHovered(s.key)} onMouseLeave={() => setHovered(null)}>
              <Swatch colour={s.colour} />
              <span className="text-cx-text-2">{s.name}</span>
              {s.reported === null ? (
                <span aria-label="Not reported" className="ml-1.5 text-cx-text-3">
                  —
                </span>
              ) : (
                <span className="ml-1.5 tabular-nums text-cx-text-3" title={show === "tokens" ? `${s.total.toLocaleString()} tokens` : `${s.total.toLocaleString(undefined, { maximumFractionDigits: 10 })} USD`}>
                  {amountText(s.total, show)}
                </span>
              )}
            </li>
          ))}
        </ul>
      )}
      {modelless && <p className="mt-1 text-[12px] text-cx-text-3">Update gw to see models where only an agent shows.</p>}
    </div>
  );
}
