import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createMockShell, invoke, listen } from '../src';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  delete window.__VELMOR_SHELL__;
});

describe('the mock shell', () => {
  it('answers the commands a console uses', async () => {
    const mock = createMockShell({ port: 8765, startupError: null, version: '1.2.3' });
    mock.install();
    await expect(invoke('backend_port')).resolves.toBe(8765);
    await expect(invoke('backend_startup_error')).resolves.toBeNull();
    await expect(invoke('app.version')).resolves.toBe('1.2.3');
    await invoke('set_tray_labels', { showWindow: 'Zeigen', quit: 'Beenden' });
    expect(mock.state.trayLabels).toEqual({ showWindow: 'Zeigen', quit: 'Beenden' });
    await invoke('download_backend_file', { request: { url: 'http://127.0.0.1:8765/f', filePath: '/tmp/f' } });
    expect(mock.state.downloads).toHaveLength(1);
    await invoke('restart_backend');
    expect(mock.state.relaunches).toBe(1);
    await expect(invoke('process.restart')).rejects.toMatch(/^the mock shell does not answer process\.restart/);
    await expect(mock.shell.invoke('process.exit')).rejects.toBe('Command process.exit not allowed by ACL');
    expect(mock.calls.map((c) => c.name).slice(0, 3)).toEqual(['backend_port', 'backend_startup_error', 'app.version']);
  });

  it.each([
    ['https://velmor.app', null],
    ['MAILTO:a@b.c', null],
    ['', 'external link is empty'],
    [' https://velmor.app', 'external link has leading or trailing whitespace'],
    ['https://velmor.app/\u0007', 'external link contains control characters'],
    ['file:///etc/passwd', 'external link protocol is not supported'],
  ])('checks the link %j as the program does', async (url, error) => {
    const mock = createMockShell();
    mock.install();
    const call = invoke('open_external_link', { url });
    if (error) await expect(call).rejects.toBe(error);
    else await expect(call).resolves.toBeNull();
    expect(mock.state.openedLinks).toEqual(error ? [] : [url]);
  });

  it('simulates the close handshake: answered, acknowledged only, or left to the watchdog', async () => {
    const mock = createMockShell();
    mock.install();
    const unlisten = await listen('velmor-close-requested', async () => {
      await invoke('ack_close');
      await invoke('minimize_to_tray');
    });
    await expect(mock.requestClose()).resolves.toBe('minimized');
    expect(mock.state.visible).toBe(false);
    await unlisten();

    mock.state.visible = true;
    const ackOnly = await listen('velmor-close-requested', () => void invoke('ack_close'));
    const acked = mock.requestClose();
    await vi.advanceTimersByTimeAsync(1500);
    await expect(acked).resolves.toBe('acknowledged');
    expect(mock.state.visible).toBe(true);
    await ackOnly();

    const unanswered = mock.requestClose();
    await vi.advanceTimersByTimeAsync(1499);
    expect(mock.state.visible).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    await expect(unanswered).resolves.toBe('hidden');
    expect(mock.state.visible).toBe(false);
  });

  it('sends the shutdown event once when the page quits, and events of its own', async () => {
    const mock = createMockShell();
    mock.install();
    const seen: string[] = [];
    await listen('velmor-shutdown-started', (e) => seen.push(`${e.event}:${String(e.payload)}`));
    await listen('velmor-menu-event', (e) => seen.push(`menu:${e.payload.id}`));
    await invoke('quit_app');
    await invoke('quit_app');
    mock.emit('velmor-menu-event', { id: 'wrap', rid: 4 });
    expect(seen).toEqual(['velmor-shutdown-started:null', 'menu:wrap']);
    expect(mock.state.quit).toBe(true);
    expect(mock.listenerCount()).toBe(2);
  });
});
