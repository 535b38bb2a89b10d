import { afterEach, describe, expect, it, vi } from 'vitest';
import { bridgeErrorKind, createChannel, emit, invoke, isDesktopShell, listen, windowLabel } from '../src';
import type { VelmorShell } from '../src';

function fakeShell(): VelmorShell {
  return {
    invoke: vi.fn(async () => 8765),
    listen: vi.fn(async () => async () => {}),
    emit: vi.fn(async () => {}),
    emitTo: vi.fn(async () => {}),
    Channel: class {
      readonly id = 7;
      onmessage: ((m: unknown) => void) | null = null;
    },
    metadata: { windowLabel: 'main' },
  };
}

afterEach(() => {
  delete window.__VELMOR_SHELL__;
});

describe('the typed layer', () => {
  it('passes calls to the shell object, with {} for omitted arguments', async () => {
    const shell = fakeShell();
    window.__VELMOR_SHELL__ = shell;
    expect(isDesktopShell()).toBe(true);
    expect(windowLabel()).toBe('main');
    await expect(invoke('backend_port')).resolves.toBe(8765);
    await invoke('set_tray_labels', { showWindow: 'Show', quit: 'Quit' });
    await listen('velmor-close-requested', () => {});
    await emit('my-event', 1);
    expect(vi.mocked(shell.invoke).mock.calls).toEqual([
      ['backend_port', {}],
      ['set_tray_labels', { showWindow: 'Show', quit: 'Quit' }],
    ]);
    const channel = createChannel<number>(() => {});
    expect(channel.id).toBe(7);
    expect(typeof channel.onmessage).toBe('function');
  });

  it('rejects outside the desktop shell', async () => {
    expect(isDesktopShell()).toBe(false);
    await expect(invoke('backend_port')).rejects.toBe('desktop shell not available');
    await expect(listen('velmor-shutdown-started', () => {})).rejects.toBe('desktop shell not available');
    expect(() => createChannel(() => {})).toThrow('desktop shell not available');
  });

  it.each([
    ['Command backend_port not allowed by ACL', 'not-allowed'],
    ['Command frob not found', 'not-found'],
    ['not supported on this platform', 'not-supported'],
    ['invalid args `url` for command `open_external_link`: missing required key url', 'invalid-args'],
    ['Command x refused: the request body could not be read: gone', 'unreadable-body'],
    ['Command x ended without an answer', 'no-answer'],
    ['external link is empty', null],
    [42, null],
  ])('tells the bridge error %s', (error, kind) => {
    expect(bridgeErrorKind(error)).toBe(kind);
  });
});
