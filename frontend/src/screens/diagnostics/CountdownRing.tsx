const SIZE = 40;
const RADIUS = 16;
const STROKE = 3;
const CIRCUMFERENCE = 2 * Math.PI * RADIUS;

/** Rounds left of a run: full at its start, empty at its end. */
export function CountdownRing({ remaining, total }: { remaining: number; total: number }) {
  const fraction = total > 0 ? Math.min(1, Math.max(0, remaining / total)) : 0;
  return (
    <div data-testid="diag-ring" className="relative size-10 shrink-0">
      <svg width={SIZE} height={SIZE} viewBox={`0 0 ${SIZE} ${SIZE}`} className="-rotate-90" aria-hidden="true">
        <circle cx={SIZE / 2} cy={SIZE / 2} r={RADIUS} fill="none" stroke="var(--border)" strokeWidth={STROKE} />
        <circle
          data-ring-progress
          cx={SIZE / 2}
          cy={SIZE / 2}
          r={RADIUS}
          fill="none"
          stroke="var(--primary)"
          strokeWidth={STROKE}
          strokeLinecap="round"
          strokeDasharray={CIRCUMFERENCE}
          strokeDashoffset={CIRCUMFERENCE * (1 - fraction)}
          style={{ transition: "stroke-dashoffset 1000ms linear" }}
        />
      </svg>
      <span
        data-testid="diag-ring-remaining"
        className="absolute inset-0 flex items-center justify-center font-mono text-[11px]"
      >
        {remaining}
      </span>
    </div>
  );
}
