import { createInstance } from 'i18next';
import { initReactI18next } from 'react-i18next';
import en from './locales/en';
import zh from './locales/zh';

export const resources = {
  en: { translation: en },
  zh: { translation: zh },
};

// The console writes this key; the bootstrap page only reads it.
const languageKey = 'language';
const defaultLanguage = 'zh';

function storedLanguage(): string | null {
  try {
    return window.localStorage.getItem(languageKey);
  } catch {
    return null;
  }
}

const i18n = createInstance();

void i18n.use(initReactI18next).init({
  resources,
  lng: storedLanguage() || defaultLanguage,
  fallbackLng: defaultLanguage,
  supportedLngs: Object.keys(resources),
  // en-US and the like are served by their base language.
  nonExplicitSupportedLngs: true,
  interpolation: { escapeValue: false },
  // The page writes nothing to the developer console but its own failures.
  showSupportNotice: false,
});

export default i18n;
