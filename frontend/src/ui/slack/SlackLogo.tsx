// The Slack mark: four rounded bars in Slack's four colours, crossing as a hash.

export type SlackLogoProps = { size?: number; className?: string };

const BARS = [
  { x: 7, y: 2, w: 3.5, h: 15, fill: "#36C5F0" },
  { x: 7, y: 13.5, w: 15, h: 3.5, fill: "#ECB22E" },
  { x: 13.5, y: 7, w: 3.5, h: 15, fill: "#2EB67D" },
  { x: 2, y: 7, w: 15, h: 3.5, fill: "#E01E5A" },
];

export function SlackLogo({ size = 14, className }: SlackLogoProps) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" className={className} data-icon="slack">
      {BARS.map((bar) => (
        <rect key={bar.fill} x={bar.x} y={bar.y} width={bar.w} height={bar.h} rx={1.75} fill={bar.fill} />
      ))}
    </svg>
  );
}
