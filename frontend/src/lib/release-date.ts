const DAY_MS = 1000 * 60 * 60 * 24;

/**
 * How long ago an update was released. The words are English whatever the page's language; an
 * older date is written the system's way.
 */
export function formatReleaseDate(date: string | null | undefined, now: number = Date.now()): string {
  const at = date ? Date.parse(date) : NaN;
  if (Number.isNaN(at)) return "recently";
  const days = Math.floor((now - at) / DAY_MS);
  if (days <= 0) return "today";
  if (days === 1) return "yesterday";
  if (days < 7) return `${days} days ago`;
  return new Date(at).toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" });
}
