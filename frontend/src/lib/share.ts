// The shared outcome of a match test: the figures the share card, the text line and the embed
// are made of, and those texts themselves. The words of the text line and the embed are
// English whatever the page's language: they are pasted into chats and forums.

export type ShareSummary = {
  /** Direct average to the game server, ms. */
  directMs: number;
  /** End-to-end time through the best relay, ms. */
  tunnelMs: number;
  /** directMs − tunnelMs, one decimal. */
  deltaMs: number;
  /** Size of the difference in percent of directMs; null when there is no direct time to
   * compare with (a direct figure of 0). */
  pctFaster: number | null;
  /** The best relay's display name up to its first comma. */
  nodeCity: string;
  targetIp: string;
  /** deltaMs above 0. */
  isFaster: boolean;
};

/** A relay's figures as the ranked comparison lists them. */
export type RankedRelay = { name: string; endToEndMs: number | null };

/**
 * The summary of a settled test, from the direct figure, the relays in ranked order and the
 * tested address; none without a direct figure or a relay with an end-to-end time.
 */
export function shareSummary(
  directMs: number | null | undefined,
  ranked: readonly RankedRelay[],
  targetIp: string,
): ShareSummary | null {
  if (directMs === null || directMs === undefined || !Number.isFinite(directMs)) return null;
  const best = ranked.find((r) => r.endToEndMs !== null && Number.isFinite(r.endToEndMs));
  if (!best || best.endToEndMs === null) return null;
  const tunnelMs = best.endToEndMs;
  const diff = directMs - tunnelMs;
  // Math.round sends halves up, as the figures are meant to round.
  const deltaMs = Math.round(diff * 10) / 10 || 0;
  const pctFaster = directMs > 0 ? Math.round((Math.abs(diff) / directMs) * 100) : null;
  const comma = best.name.indexOf(",");
  const nodeCity = (comma === -1 ? best.name : best.name.slice(0, comma)).trim();
  return { directMs, tunnelMs, deltaMs, pctFaster, nodeCity, targetIp, isFaster: deltaMs > 0 };
}

/** How the summary compares: a rounded difference of 0.0 ms is no difference at all. */
export type ShareOutcome = "faster" | "slower" | "same";

export function shareOutcome(s: ShareSummary): ShareOutcome {
  if (s.deltaMs === 0) return "same";
  return s.isFaster ? "faster" : "slower";
}

const MINUS = "\u2212";

const oneDecimal = (ms: number) => ms.toFixed(1);

/** The card's badge: "−2.5 ms" faster, "+5.0 ms" slower, "±0.0 ms" when the same. */
export function shareDeltaText(s: ShareSummary): string {
  const sign = { faster: MINUS, slower: "+", same: "±" }[shareOutcome(s)];
  return `${sign}${oneDecimal(Math.abs(s.deltaMs))} ms`;
}

/** The percentage the card's headline and the text line give; none when it would say nothing
 * (no difference) or cannot be computed (no direct time). */
export function sharePercent(s: ShareSummary): number | null {
  if (shareOutcome(s) === "same" || s.pctFaster === null || !Number.isFinite(s.pctFaster)) return null;
  return s.pctFaster;
}

/** The website's host name from its address; empty when the address is not one. */
export function websiteHost(url: string): string {
  try {
    return new URL(url).hostname;
  } catch {
    return "";
  }
}

/** One line of plain text for chats, e.g.
 * "Pelnira: 30.0 → 27.5 ms (−2.5 ms, 8% faster) · via ist-1 · Istanbul to 1.2.3.4 · pelnira.gg". */
export function shareText(s: ShareSummary, host: string): string {
  const outcome = shareOutcome(s);
  const pct = sharePercent(s);
  let comparison = shareDeltaText(s);
  if (outcome !== "same") comparison += pct === null ? `, ${outcome}` : `, ${pct}% ${outcome}`;
  const line =
    `Pelnira: ${oneDecimal(s.directMs)} → ${oneDecimal(s.tunnelMs)} ms (${comparison})` +
    ` · via ${s.nodeCity} to ${s.targetIp}`;
  return host ? `${line} · ${host}` : line;
}

/** Text made safe inside a double-quoted HTML attribute. */
export function escapeAttribute(text: string): string {
  return text
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

/** An HTML image element carrying the card inline, for forums and pages that take HTML. */
export function shareEmbed(dataUrl: string, s: ShareSummary): string {
  const alt = `Pelnira ping test: ${oneDecimal(s.directMs)} → ${oneDecimal(s.tunnelMs)} ms via ${s.nodeCity}`;
  return `<img src="${escapeAttribute(dataUrl)}" alt="${escapeAttribute(alt)}">`;
}

const two = (n: number) => String(n).padStart(2, "0");

/** Local date and time as "YYYY-MM-DD HH:MM:SS". */
export function formatShareTimestamp(d: Date): string {
  return (
    `${String(d.getFullYear()).padStart(4, "0")}-${two(d.getMonth() + 1)}-${two(d.getDate())} ` +
    `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`
  );
}
