import ConfigProvider from 'antd/es/config-provider';
import antdTheme from 'antd/es/theme';
import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useState,
  type ReactElement,
  type ReactNode,
} from 'react';

export type ThemeMode = 'light' | 'dark' | 'system';

export interface ThemeContextValue {
  themeMode: ThemeMode;
  isDark: boolean;
  setThemeMode: (mode: ThemeMode) => void;
  toggleTheme: () => void;
}

const storageKey = 'velmor-theme';
const darkQuery = '(prefers-color-scheme: dark)';
const rootDarkClass = 'dark-mode';

function storedMode(): ThemeMode {
  try {
    const value = window.localStorage.getItem(storageKey);
    if (value === 'light' || value === 'dark' || value === 'system') return value;
  } catch {
    // Unreadable storage counts as nothing stored.
  }
  return 'system';
}

function darkMediaQuery(): MediaQueryList | null {
  return typeof window.matchMedia === 'function' ? window.matchMedia(darkQuery) : null;
}

function computeIsDark(mode: ThemeMode): boolean {
  if (mode === 'system') return darkMediaQuery()?.matches ?? false;
  return mode === 'dark';
}

const ThemeContext = createContext<ThemeContextValue>({
  themeMode: 'system',
  isDark: false,
  setThemeMode: () => {},
  toggleTheme: () => {},
});

export function ThemeProvider({ children }: { children?: ReactNode }): ReactElement {
  const [themeMode, setMode] = useState<ThemeMode>(storedMode);
  const [isDark, setIsDark] = useState(() => computeIsDark(themeMode));

  useEffect(() => {
    document.documentElement.classList.toggle(rootDarkClass, isDark);
  }, [isDark]);

  useEffect(() => {
    if (themeMode !== 'system') return undefined;
    const query = darkMediaQuery();
    if (!query) return undefined;
    const onChange = (event: MediaQueryListEvent) => setIsDark(event.matches);
    query.addEventListener('change', onChange);
    return () => query.removeEventListener('change', onChange);
  }, [themeMode]);

  const setThemeMode = useCallback((mode: ThemeMode) => {
    try {
      window.localStorage.setItem(storageKey, mode);
    } catch {
      // The mode still applies for this page.
    }
    setMode(mode);
    setIsDark(computeIsDark(mode));
  }, []);

  const toggleTheme = useCallback(() => {
    setThemeMode(isDark ? 'light' : 'dark');
  }, [isDark, setThemeMode]);

  const value = useMemo(
    () => ({ themeMode, isDark, setThemeMode, toggleTheme }),
    [themeMode, isDark, setThemeMode, toggleTheme],
  );
  // The antd components (the close dialog above all, rendered outside the card) take the
  // same light or dark look as the page.
  const antdConfig = useMemo(
    () => ({ algorithm: isDark ? antdTheme.darkAlgorithm : antdTheme.defaultAlgorithm }),
    [isDark],
  );
  return (
    <ThemeContext.Provider value={value}>
      <ConfigProvider theme={antdConfig}>{children}</ConfigProvider>
    </ThemeContext.Provider>
  );
}

export function useTheme(): ThemeContextValue {
  return useContext(ThemeContext);
}
