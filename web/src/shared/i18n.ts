// The translation library's set-up: Turkish and English, Turkish as default and fallback.
import i18n from "i18next";
import { initReactI18next } from "react-i18next";
import en from "./locales/en.json";
import tr from "./locales/tr.json";
import { getSettings, subscribeSettings, type Locale } from "./settings";

export const LANGUAGES: readonly Locale[] = ["tr", "en"];
export const translations = { tr, en } as const;

export function setDocumentLanguage(locale: string): void {
  if (typeof document !== "undefined") document.documentElement.lang = locale;
}

void i18n.use(initReactI18next).init({
  resources: {
    tr: { translation: tr },
    en: { translation: en },
  },
  lng: getSettings().locale,
  fallbackLng: "tr",
  supportedLngs: ["tr", "en"],
  initAsync: false,
  interpolation: { escapeValue: false },
  returnNull: false,
  returnEmptyString: false,
  react: { useSuspense: false },
});

setDocumentLanguage(getSettings().locale);

subscribeSettings((settings) => {
  if (settings.locale !== i18n.language) {
    void i18n.changeLanguage(settings.locale);
    setDocumentLanguage(settings.locale);
  }
});

export default i18n;
