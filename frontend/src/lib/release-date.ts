import i18n from "../i18n";

const DAY_MS = 1000 * 60 * 60 * 24;

/** How long ago an update was released, in the page's language. */
export function formatReleaseDate(date: string | null | undefined, now: number = Date.now()): string {
  const t = i18n.t.bind(i18n);
  const at = date ? Date.parse(date) : NaN;
  if (Number.isNaN(at)) return t("update.date.recently");
  const days = Math.floor((now - at) / DAY_MS);
  if (days <= 0) return t("update.date.today");
  if (days === 1) return t("update.date.yesterday");
  if (days < 7) return t("update.date.daysAgo", { count: days });
  const locale = i18n.language === "tr" ? "tr-TR" : "en-US";
  return new Date(at).toLocaleDateString(locale, { year: "numeric", month: "short", day: "numeric" });
}
