import { act, render } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { ThemeProvider, useTheme, type ThemeContextValue } from './ThemeProvider';

const darkQuery = '(prefers-color-scheme: dark)';

// A media query list whose dark preference the test can flip.
function stubSystemTheme(dark: boolean) {
  const listeners = new Set<(event: MediaQueryListEvent) => void>();
  const query = {
    matches: dark,
    media: darkQuery,
    addEventListener: (_type: string, listener: (event: MediaQueryListEvent) => void) =>
      listeners.add(listener),
    removeEventListener: (_type: string, listener: (event: MediaQueryListEvent) => void) =>
      listeners.delete(listener),
  };
  const matchMedia = vi.fn(() => query);
  vi.stubGlobal('matchMedia', matchMedia);
  return {
    matchMedia,
    listeners,
    flip(next: boolean) {
      query.matches = next;
      act(() => listeners.forEach((listener) => listener({ matches: next } as MediaQueryListEvent)));
    },
  };
}

function renderTheme() {
  const current: { value?: ThemeContextValue } = {};
  function Probe() {
    current.value = useTheme();
    return null;
  }
  const view = render(
    <ThemeProvider>
      <Probe />
    </ThemeProvider>,
  );
  return { ...view, theme: () => current.value as ThemeContextValue };
}

const rootIsDark = () => document.documentElement.classList.contains('dark-mode');

describe('ThemeProvider', () => {
  it.each([
    [null, false, 'system', false],
    [null, true, 'system', true],
    ['system', true, 'system', true],
    ['light', true, 'light', false],
    ['dark', false, 'dark', true],
    ['Dark', true, 'system', true],
    ['sepia', false, 'system', false],
  ])('with %j stored and a dark system: %s starts in %s, dark: %s', (stored, systemDark, mode, dark) => {
    if (stored !== null) window.localStorage.setItem('velmor-theme', stored);
    stubSystemTheme(systemDark);

    const { theme } = renderTheme();

    expect(theme().themeMode).toBe(mode);
    expect(theme().isDark).toBe(dark);
    expect(rootIsDark()).toBe(dark);
  });

  it('counts unreadable storage and missing media queries as system and light', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    vi.stubGlobal('matchMedia', undefined);

    const { theme } = renderTheme();

    expect(theme().themeMode).toBe('system');
    expect(theme().isDark).toBe(false);
    expect(rootIsDark()).toBe(false);
  });

  it('follows the system at once while in system mode, and stops once a mode is chosen', () => {
    const system = stubSystemTheme(false);
    const { theme } = renderTheme();
    expect(system.matchMedia).toHaveBeenCalledWith(darkQuery);

    system.flip(true);
    expect(theme().isDark).toBe(true);
    expect(rootIsDark()).toBe(true);

    act(() => theme().setThemeMode('light'));
    expect(system.listeners.size).toBe(0);
    system.flip(true);
    expect(theme().isDark).toBe(false);
    expect(rootIsDark()).toBe(false);
  });

  it('stores a chosen mode and toggles between light and dark from the current look', () => {
    stubSystemTheme(true);
    const { theme } = renderTheme();

    act(() => theme().toggleTheme());
    expect(theme()).toMatchObject({ themeMode: 'light', isDark: false });
    expect(window.localStorage.getItem('velmor-theme')).toBe('light');

    act(() => theme().toggleTheme());
    expect(theme()).toMatchObject({ themeMode: 'dark', isDark: true });

    act(() => theme().setThemeMode('system'));
    expect(theme()).toMatchObject({ themeMode: 'system', isDark: true });
    expect(window.localStorage.getItem('velmor-theme')).toBe('system');
  });

  it('still applies a mode that cannot be stored', () => {
    stubSystemTheme(false);
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    const { theme } = renderTheme();

    act(() => theme().setThemeMode('dark'));

    expect(theme()).toMatchObject({ themeMode: 'dark', isDark: true });
    expect(rootIsDark()).toBe(true);
  });
});
