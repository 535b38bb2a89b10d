import { describe, expect, it, vi } from 'vitest';
import { installFakeShell } from '../test/fakeShell';
import { emit, emitTo, invoke, isDesktopShell, listen, windowLabel, type CommandName } from './bridge';

describe('bridge inside the desktop shell', () => {
  it('passes calls through unchanged, with {} for omitted arguments', async () => {
    const shell = installFakeShell({ backend_port: () => 43117, set_tray_labels: () => null });
    const handler = vi.fn();

    expect(isDesktopShell()).toBe(true);
    expect(windowLabel()).toBe('main');
    await expect(invoke('backend_port')).resolves.toBe(43117);
    await invoke('set_tray_labels', { showWindow: 'Show Window', quit: 'Quit App' });
    await listen('velmor-close-requested', handler);
    await emit('velmor-ping', 1);
    await emitTo('main', 'velmor-ping', 2);

    expect(shell.invoke.mock.calls).toEqual([
      ['backend_port', {}],
      ['set_tray_labels', { showWindow: 'Show Window', quit: 'Quit App' }],
    ]);
    expect(shell.listen).toHaveBeenCalledWith('velmor-close-requested', handler);
    expect(shell.shell.emit).toHaveBeenCalledWith('velmor-ping', 1);
    expect(shell.shell.emitTo).toHaveBeenCalledWith('main', 'velmor-ping', 2);
  });

  it('rejects with the command error string', async () => {
    installFakeShell();
    // A name the kit does not know is a type error; the shell still answers it.
    await expect(invoke('nope' as CommandName)).rejects.toBe('Command nope not found');
  });
});

describe('bridge outside the desktop shell', () => {
  it.each([
    ['invoke', () => invoke('backend_port')],
    ['listen', () => listen('velmor-close-requested', () => {})],
    ['emit', () => emit('velmor-ping')],
    ['emitTo', () => emitTo('main', 'velmor-ping')],
  ])('%s rejects', async (_name, call) => {
    expect(isDesktopShell()).toBe(false);
    expect(windowLabel()).toBeUndefined();
    await expect(call()).rejects.toBe('desktop shell not available');
  });
});
