// The shared outcome of a match test: the figures the share card, the text line and the embed
// are made of, and those texts themselves. The words of the text line and the embed are
// English whatever the page's language: they are pasted into chats and forums.

import { formatDelta, type ShareSummary } from "./route-comparison";

export type { ShareSummary };

/** How the summary compares: a rounded difference of 0.0 ms is no difference at all. */
export type ShareOutcome = "faster" | "slower" | "same";

export function shareOutcome(s: ShareSummary): ShareOutcome {
  if (s.deltaMs === 0) return "same";
  return s.isFaster ? "faster" : "slower";
}

const oneDecimal = (ms: number) => ms.toFixed(1);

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
  let comparison = formatDelta(s.deltaMs);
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
