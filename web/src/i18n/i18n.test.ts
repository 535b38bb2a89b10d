import { afterEach, describe, expect, it, vi } from 'vitest';

// The instance reads "language" and the webview's language once, when its module is first
// evaluated.
async function loadI18n(stored: string | null, webview = 'en-US') {
  vi.resetModules();
  vi.spyOn(window.navigator, 'language', 'get').mockReturnValue(webview);
  if (stored !== null) window.localStorage.setItem('language', stored);
  return (await import('./index')).default;
}

afterEach(() => {
  vi.resetModules();
});

const texts: [string, string, string][] = [
  ['startup.starting', 'Starting backend...', '正在启动后端服务...'],
  ['startup.checking', 'Connecting to backend...', '正在连接后端...'],
  ['startup.error', 'Backend failed to start.', '后端服务启动失败。'],
  [
    'startup.errorHint',
    'The backend process could not be launched. Check application logs for details.',
    '无法启动后端进程，请检查应用日志了解详情。',
  ],
  ['startup.errorDetails', 'Show error details', '显示错误详情'],
  ['startup.timeout', 'Backend failed to start within 7 seconds.', '后端服务在 7 秒内未能启动。'],
  [
    'startup.timeoutHint',
    'Backend failed to start. Please retry, or check application logs for details.',
    '后端启动失败，请重试，或检查应用日志了解详情。',
  ],
  ['startup.retry', 'Retry', '重试'],
  ['desktop.closeWindow.title', 'Close Window', '关闭窗口'],
  [
    'desktop.closeWindow.description',
    'What would you like to do when closing the window? Quitting the app stops all running tasks and scheduled jobs.',
    '关闭窗口时您希望执行什么操作？退出应用将停止所有正在运行的任务和定时任务。',
  ],
  ['desktop.closeWindow.remember', 'Remember my choice', '记住我的选择'],
  ['desktop.closeWindow.minimizeToTray', 'Minimize to Tray', '最小化到托盘'],
  ['desktop.closeWindow.quitApp', 'Quit App', '退出应用'],
  ['desktop.closeWindow.showWindow', 'Show Window', '显示窗口'],
  ['desktop.closeWindow.preference', 'Close Window', '关闭窗口'],
  ['desktop.closeWindow.askEveryTime', 'Ask every time', '每次询问'],
];

describe('page translations', () => {
  it.each(texts)('%s reads "%s" and "%s"', async (key, english, chinese) => {
    const i18n = await loadI18n(null);
    expect(i18n.getFixedT('en')(key, { seconds: 7 })).toBe(english);
    expect(i18n.getFixedT('zh')(key, { seconds: 7 })).toBe(chinese);
  });

  it('hold only the startup and desktop groups, and the same keys in both languages', async () => {
    const { resources } = await import('./index');
    expect(Object.keys(resources)).toEqual(['en', 'zh']);
    const keys = (tree: object, prefix = ''): string[] =>
      Object.entries(tree).flatMap(([name, value]) =>
        typeof value === 'string' ? [prefix + name] : keys(value, `${prefix}${name}.`),
      );
    for (const { translation } of Object.values(resources)) {
      expect(Object.keys(translation)).toEqual(['startup', 'desktop']);
      expect(keys(translation).sort()).toEqual(texts.map(([key]) => key).sort());
    }
  });

  // stored "language", the webview's language, the language the page starts in
  it.each([
    [null, 'en-US', 'en'],
    [null, 'en', 'en'],
    [null, 'fr-FR', 'en'],
    [null, '', 'en'],
    [null, 'zh-CN', 'zh'],
    [null, 'zh-Hant-TW', 'zh'],
    [null, 'ZH', 'zh'],
    [null, 'zh_CN', 'zh'],
    ['', 'zh-CN', 'zh'],
    ['en', 'zh-CN', 'en'],
    ['en-US', 'zh-CN', 'en'],
    ['zh', 'en-US', 'zh'],
    ['zh-CN', 'en-GB', 'zh'],
    ['fr', 'en-US', 'zh'],
  ])('with %j stored and a %j webview starts in %s', async (stored, webview, resolved) => {
    const i18n = await loadI18n(stored, webview);
    expect(i18n.resolvedLanguage).toBe(resolved);
    expect(i18n.t('desktop.closeWindow.title')).toBe(resolved === 'en' ? 'Close Window' : '关闭窗口');
  });

  it('serves a regional form by its base language and falls back to Chinese', async () => {
    const i18n = await loadI18n('en');
    expect(i18n.options.supportedLngs).toEqual(['en', 'zh', 'cimode']);
    expect(i18n.getFixedT('en-GB')('desktop.closeWindow.quitApp')).toBe('Quit App');
    expect(i18n.getFixedT('de')('desktop.closeWindow.quitApp')).toBe('退出应用');
  });

  it('inserts values without escaping them', async () => {
    const i18n = await loadI18n('en');
    expect(i18n.t('startup.timeout', { seconds: '<b>&' })).toBe(
      'Backend failed to start within <b>& seconds.',
    );
  });

  it('never writes the language key', async () => {
    const i18n = await loadI18n(null);
    await i18n.changeLanguage('en');
    expect(window.localStorage.getItem('language')).toBeNull();
  });
});
