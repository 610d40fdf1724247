import { LOCALES } from "../../i18n";
import { useAppStore } from "../../stores/app-store";
import { cn } from "../../lib/cn";

export function LocaleSwitch() {
  const locale = useAppStore((s) => s.locale);
  const setLocale = useAppStore((s) => s.setLocale);
  return (
    <div className="flex gap-1 rounded-lg border bg-card p-0.5">
      {LOCALES.map((code) => (
        <button
          key={code}
          type="button"
          aria-pressed={locale === code}
          onClick={() => setLocale(code)}
          className={cn(
            "rounded-md px-2 py-0.5 text-xs font-medium transition-colors",
            locale === code ? "bg-primary/15 text-primary" : "text-muted-foreground hover:text-foreground",
          )}
        >
          {code.toUpperCase()}
        </button>
      ))}
    </div>
  );
}
