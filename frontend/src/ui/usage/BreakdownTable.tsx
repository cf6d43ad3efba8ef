// The token and estimated cost breakdown of some usage, by token type, as a table: the chat details
// panel shows a chat's, the usage summary a day's.

import type { ReactNode } from "react";
import { formatDollars, formatTokens } from "../../shared/figures";
import { CATEGORIES, tableShape, type Amount, type TokenBreakdown } from "../../model/usage/breakdown";

function TokensCell({ amount, plain }: { amount: number | null; plain: boolean }) {
  if (amount === null) return <span aria-label="Not reported">—</span>;
  const text = formatTokens(amount);
  return plain ? <span>{text}</span> : <span title={`${amount.toLocaleString()} tokens`}>{text}</span>;
}

function CostCell({ amount, plain }: { amount: number | null; plain: boolean }) {
  if (amount === null) return <span aria-label="Not reported">—</span>;
  const text = formatDollars(amount);
  return plain ? <span>{text}</span> : <span title={`${amount.toLocaleString(undefined, { maximumFractionDigits: 10 })} USD`}>{text}</span>;
}

export function BreakdownTable({ value, plain = false }: { value: TokenBreakdown; plain?: boolean }) {
  const shape = tableShape(value);
  const row = (label: ReactNode, amount: Amount, showCost: boolean, key: string, emphasis = false) => (
    <tr key={key} className={emphasis ? "font-semibold" : undefined}>
      <th scope="row" className="py-0.5 pr-2 text-left font-normal">
        {label}
      </th>
      <td className="py-0.5 text-right tabular-nums">
        <TokensCell amount={amount.tokens} plain={plain} />
      </td>
      {shape.costColumn && <td className="py-0.5 pl-2 text-right tabular-nums">{showCost ? <CostCell amount={amount.cost} plain={plain} /> : null}</td>}
    </tr>
  );
  return (
    <div>
      <table aria-label="Token and estimated cost breakdown" className="w-full text-[12.5px]">
        <thead className="text-[11.5px] text-cx-text-3">
          <tr>
            <th className="text-left font-normal">
              <span className="sr-only">Token type</span>
            </th>
            <th className="text-right font-normal">Tokens</th>
            {shape.costColumn && <th className="text-right font-normal">Est. cost</th>}
          </tr>
        </thead>
        <tbody>
          {CATEGORIES.map((c) => {
            const swatch = <span aria-hidden="true" className="mr-1.5 inline-block size-2 rounded-sm" style={{ background: `var(--cx-series-${c.series})` }} />;
            const label =
              c.key === "input" && !plain ? (
                <span title="Input tokens processed without a cache read or a separately reported cache write.">
                  {swatch}
                  {c.label}
                </span>
              ) : (
                <span>
                  {swatch}
                  {c.label}
                </span>
              );
            return row(label, value.categories[c.key], shape.splitCosts, c.key);
          })}
          {shape.residual && row("Unattributed", value.unattributed, shape.splitCosts, "unattributed")}
          {row("Total", value.total, true, "total", true)}
        </tbody>
      </table>
      {shape.notes.map((n) => (
        <p key={n} className="mt-1 text-[11.5px] text-cx-text-3">
          {n}
        </p>
      ))}
    </div>
  );
}
