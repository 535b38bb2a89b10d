import { act, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell } from './test/fakeShell';

function isReactContainer(element: Element): boolean {
  return Object.keys(element).some((key) => key.startsWith('__reactContainer'));
}

async function loadPage() {
  await act(async () => {
    await import('./main');
  });
}

describe('root render', () => {
  afterEach(() => {
    document.body.innerHTML = '';
    vi.resetModules();
  });

  it('takes over #root and leaves it empty outside the desktop shell', async () => {
    document.body.innerHTML = '<div id="root"></div>';
    const root = document.getElementById('root') as HTMLElement;
    const fetch = vi.fn();
    vi.stubGlobal('fetch', fetch);

    await loadPage();

    expect(isReactContainer(root)).toBe(true);
    expect(root).toBeEmptyDOMElement();
    expect(document.body.children).toHaveLength(1);
    expect(fetch).not.toHaveBeenCalled();
  });

  it.each([
    ['zh-CN', '正在启动后端服务...', { showWindow: '显示窗口', quit: '退出应用' }],
    ['en-US', 'Starting backend...', { showWindow: 'Show Window', quit: 'Quit App' }],
  ])(
    'in a %s webview shows the loading card and sends the tray labels in its language',
    async (language, starting, labels) => {
      vi.useFakeTimers();
      vi.spyOn(window.navigator, 'language', 'get').mockReturnValue(language);
      document.body.innerHTML = '<div id="root"></div>';
      const shell = installFakeShell({
        backend_port: () => null,
        backend_startup_error: () => null,
        set_tray_labels: () => null,
      });

      await loadPage();
      await act(async () => {
        await vi.advanceTimersByTimeAsync(0);
      });

      expect(screen.getByRole('img', { name: 'Velmor' })).toBeInTheDocument();
      expect(screen.getByText(starting)).toBeInTheDocument();
      expect(shell.listen.mock.calls.map(([event]) => event).sort()).toEqual([
        'velmor-close-requested',
        'velmor-shutdown-started',
      ]);
      expect(shell.callsOf('set_tray_labels')).toEqual([labels]);
      expect(document.querySelectorAll('img')).toHaveLength(1);
    },
  );

  it("loads the close dialog's code only with the first close request", async () => {
    const loaded = vi.fn();
    vi.doMock('./close/CloseDialogView', async (importOriginal) => {
      loaded();
      return importOriginal();
    });
    document.body.innerHTML = '<div id="root"></div>';
    const shell = installFakeShell({
      ack_close: () => null,
      backend_port: () => null,
      backend_startup_error: () => null,
      set_tray_labels: () => null,
    });

    await loadPage();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(loaded).not.toHaveBeenCalled();

    await act(async () => shell.fire('velmor-close-requested'));
    expect(await screen.findByRole('dialog', {}, { timeout: 10000 })).toHaveTextContent(
      'Close Window',
    );
    expect(loaded).toHaveBeenCalledTimes(1);
    vi.doUnmock('./close/CloseDialogView');
  });

  it('does nothing when the document has no #root', async () => {
    document.body.innerHTML = '<div id="other"></div>';

    await loadPage();

    expect(isReactContainer(document.getElementById('other') as HTMLElement)).toBe(false);
  });
});
