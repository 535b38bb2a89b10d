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
const fallbackLanguage = 'zh';

function storedLanguage(): string | null {
  try {
    return window.localStorage.getItem(languageKey);
  } catch {
    return null;
  }
}

// The console's storage belongs to another origin, so on a first start nothing is stored
// here: the webview's own language (the desktop's) decides until the console writes one.
function webviewLanguage(): string {
  const language = typeof navigator === 'undefined' ? '' : navigator.language || '';
  return /^zh(?![a-z])/i.test(language) ? 'zh' : 'en';
}

const i18n = createInstance();

void i18n.use(initReactI18next).init({
  resources,
  lng: storedLanguage() || webviewLanguage(),
  fallbackLng: fallbackLanguage,
  supportedLngs: Object.keys(resources),
  // en-US and the like are served by their base language.
  nonExplicitSupportedLngs: true,
  interpolation: { escapeValue: false },
  // The page writes nothing to the developer console but its own failures.
  showSupportNotice: false,
});

export default i18n;
