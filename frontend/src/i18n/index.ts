import i18n from "i18next";
import { initReactI18next } from "react-i18next";
import { en } from "./en";
import { tr } from "./tr";

export const LOCALES = ["en", "tr"] as const;
export type Locale = (typeof LOCALES)[number];

/** Each language by its own name, the same in both tables. */
export const LOCALE_NAMES: Record<Locale, string> = { en: "English", tr: "Türkçe" };

export function isLocale(value: unknown): value is Locale {
  return LOCALES.includes(value as Locale);
}

void i18n.use(initReactI18next).init({
  resources: { en: { translation: en }, tr: { translation: tr } },
  lng: "en",
  fallbackLng: "en",
  ns: ["translation"],
  defaultNS: "translation",
  interpolation: { escapeValue: false },
  initAsync: false,
  react: { useSuspense: false },
});

export default i18n;
