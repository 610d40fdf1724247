import { forwardRef, type CSSProperties } from "react";
import { useTranslation } from "react-i18next";
import { formatDelta } from "../../../lib/route-comparison";
import { type ShareSummary, shareOutcome, sharePercent } from "../../../lib/share";
import { useAppStore } from "../../../stores/app-store";

// The card is drawn with fixed pixel sizes and the theme's custom properties only, so that the
// image is the same size everywhere and follows the chosen theme.
const MONO = "ui-monospace, 'JetBrains Mono', Menlo, monospace";
const MUTED = "var(--muted-foreground)";

const capitals = (size: number): CSSProperties => ({
  fontSize: size,
  textTransform: "uppercase",
  letterSpacing: "0.08em",
});

function Mark({ size, square }: { size: number; square: boolean }) {
  return (
    <span
      data-share-mark={square ? "square" : "circle"}
      style={{
        display: "inline-block",
        flexShrink: 0,
        width: size,
        height: size,
        background: "var(--primary)",
        borderRadius: square ? 0 : "50%",
      }}
    />
  );
}

function Figure({ name, label, ms, color }: { name: string; label: string; ms: number; color: string }) {
  return (
    <div style={{ flex: "1 1 0", display: "flex", flexDirection: "column", alignItems: "center", textAlign: "center" }}>
      <span style={{ ...capitals(11), color: MUTED }}>{label}</span>
      <span data-share-figure={name} style={{ fontSize: 42, fontWeight: 800, lineHeight: 1, fontFamily: MONO, color }}>{ms.toFixed(1)}</span>
      <span style={{ fontSize: 11, color: MUTED }}>ms</span>
    </div>
  );
}

type Props = { summary: ShareSummary; timestamp: string; host: string };

/** The image of a test's outcome; laid out off screen and rendered to a PNG on demand. */
export const ShareCard = forwardRef<HTMLDivElement, Props>(function ShareCard({ summary, timestamp, host }, ref) {
  const { t } = useTranslation();
  const hud = useAppStore((s) => s.theme) === "hud";
  const outcome = shareOutcome(summary);
  const pct = sharePercent(summary);
  const tone = { faster: "var(--success)", slower: "var(--destructive)", same: MUTED }[outcome];
  // Without a difference or a direct time to measure it against there is nothing to headline.
  const headline =
    pct === null ? null : t(outcome === "faster" ? "share.card.faster" : "share.card.slower", { pct });

  return (
    <div
      ref={ref}
      data-share-card
      data-outcome={outcome}
      style={{
        width: 360,
        boxSizing: "border-box",
        padding: 24,
        color: "var(--foreground)",
        background: "var(--background)",
        border: "1px solid var(--border)",
        borderRadius: "var(--radius)",
        fontFamily: "var(--font-body)",
        boxShadow: "var(--card-glow)",
      }}
    >
      <div style={{ display: "flex", justifyContent: "space-between", alignItems: "center" }}>
        <span
          style={{
            display: "flex",
            alignItems: "center",
            gap: 8,
            fontWeight: 800,
            fontFamily: "var(--font-heading)",
            fontSize: 16,
            textTransform: hud ? "uppercase" : "none",
            letterSpacing: hud ? "0.12em" : "0.02em",
          }}
        >
          <Mark size={9} square={hud} />
          {t("share.card.brand")}
        </span>
        <span
          data-share-badge
          style={{
            ...capitals(10),
            padding: "3px 7px",
            borderRadius: "calc(var(--radius) * 0.6)",
            color: tone,
            background: `color-mix(in srgb, ${tone} 12%, transparent)`,
          }}
        >
          {formatDelta(summary.deltaMs)}
        </span>
      </div>

      <div
        style={{ display: "flex", alignItems: "flex-end", justifyContent: "space-between", marginTop: 20, marginBottom: 6 }}
      >
        <Figure name="direct" label={t("share.card.direct")} ms={summary.directMs} color="var(--destructive)" />
        <span style={{ fontSize: 24, color: "var(--success)", padding: "0 4px 9px" }}>→</span>
        <Figure name="tunnel" label={t("share.card.brand")} ms={summary.tunnelMs} color="var(--success)" />
      </div>

      {headline !== null && (
        <div
          data-share-headline
          style={{ textAlign: "center", fontSize: 13, fontWeight: 700, color: "var(--success)", marginTop: 15, marginBottom: 4 }}
        >
          {headline}
        </div>
      )}

      <div style={{ height: 1, background: "var(--border)", margin: "15px 0" }} />

      <div style={{ display: "flex", justifyContent: "space-between", alignItems: "center", fontSize: 11, color: MUTED }}>
        <span style={{ fontFamily: MONO }}>{summary.targetIp}</span>
        <span style={{ display: "flex", alignItems: "center", gap: 5 }}>
          <Mark size={6} square={hud} />
          {t("share.card.via", { city: summary.nodeCity })}
        </span>
      </div>

      <div style={{ fontSize: 11, color: MUTED, lineHeight: 1.4, marginTop: 12 }}>{t("share.card.tagline")}</div>

      <div
        style={{
          display: "flex",
          justifyContent: "space-between",
          alignItems: "center",
          marginTop: 15,
          paddingTop: 13,
          borderTop: "1px solid var(--border)",
        }}
      >
        <span style={{ color: "var(--primary)", fontSize: 12, fontWeight: 600 }}>{host}</span>
        <span style={{ color: MUTED, fontSize: 10, fontFamily: MONO }}>{timestamp}</span>
      </div>
    </div>
  );
});
