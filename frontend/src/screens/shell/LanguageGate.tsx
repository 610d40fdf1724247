import { useTranslation } from "react-i18next";
import { LOCALES, LOCALE_NAMES } from "../../i18n";
import { useAppStore } from "../../stores/app-store";

export function LanguageGate() {
  const { t } = useTranslation();
  const localeChosen = useAppStore((s) => s.localeChosen);
  const setLocale = useAppStore((s) => s.setLocale);
  if (localeChosen) return null;
  return (
    <div className="absolute inset-0 z-50 flex flex-col items-center justify-center gap-6 bg-background px-8">
      <div className="flex flex-col items-center gap-1 text-center">
        <h2 className="text-lg font-semibold">{t("languageGate.title")}</h2>
        <p className="text-xs text-muted-foreground">{t("languageGate.subtitle")}</p>
      </div>
      <div className="flex w-full max-w-80 flex-col gap-3">
        {LOCALES.map((code) => (
          <button
            key={code}
            type="button"
            onClick={() => setLocale(code)}
            className="rounded-lg border bg-card p-4 text-sm font-medium transition-colors hover:border-primary/40"
          >
            {LOCALE_NAMES[code]}
          </button>
        ))}
      </div>
    </div>
  );
}
