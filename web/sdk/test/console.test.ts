// The example console in a plain DOM page, with the mock shell in place of the program.
import { afterEach, describe, expect, it } from 'vitest';
import { startConsole } from '../example/console';
import { createMockShell } from '../src';

afterEach(() => {
  delete window.__VELMOR_SHELL__;
  document.body.innerHTML = '';
});

describe('a small console against the mock shell', () => {
  it('shows the port, keeps its labels, opens links and hides to the tray on close', async () => {
    const mock = createMockShell({ port: 43117 });
    mock.install();
    const root = document.createElement('div');
    document.body.append(root);
    const stop = await startConsole(root);

    expect(root.querySelector('[data-id="port"]')?.textContent).toBe('43117');
    expect(mock.state.trayLabels).toEqual({ showWindow: 'Show Console', quit: 'Quit Console' });
    (root.querySelector('[data-id="docs"]') as HTMLButtonElement).click();
    await Promise.resolve();
    expect(mock.state.openedLinks).toEqual(['https://velmor.app/docs']);

    await expect(mock.requestClose()).resolves.toBe('minimized');
    expect(mock.state.visible).toBe(false);
    expect(mock.calls.map((c) => c.name)).toContain('ack_close');
    await stop();
    expect(mock.listenerCount()).toBe(0);
  });

  it('says so outside the desktop shell', async () => {
    const root = document.createElement('div');
    await startConsole(root);
    expect(root.querySelector('[data-id="status"]')?.textContent).toBe('not inside Velmor Desktop');
  });
});
