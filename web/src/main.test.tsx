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

  it('shows the loading card in Chinese and readies the close dialog inside the shell', async () => {
    vi.useFakeTimers();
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
    expect(screen.getByText('正在启动后端服务...')).toBeInTheDocument();
    expect(shell.listen.mock.calls.map(([event]) => event).sort()).toEqual([
      'velmor-close-requested',
      'velmor-shutdown-started',
    ]);
    expect(shell.callsOf('set_tray_labels')).toEqual([{ showWindow: '显示窗口', quit: '退出应用' }]);
    expect(document.querySelectorAll('img')).toHaveLength(1);
  });

  it('does nothing when the document has no #root', async () => {
    document.body.innerHTML = '<div id="other"></div>';

    await loadPage();

    expect(isReactContainer(document.getElementById('other') as HTMLElement)).toBe(false);
  });
});
