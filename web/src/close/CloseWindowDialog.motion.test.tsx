import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, type FakeShell } from '../test/fakeShell';

// jsdom has no AnimationEvent, so antd's motion library sees no animation support and shows and
// hides at once. The webview has it: define it before antd is loaded to get the real motions.
vi.hoisted(() => {
  if (!('AnimationEvent' in globalThis)) {
    Object.assign(globalThis, { AnimationEvent: class AnimationEvent extends Event {} });
  }
});

const { default: i18n } = await import('../i18n');
const { default: CloseWindowDialog } = await import('./CloseWindowDialog');
// Loaded up front, as the dialog's code would be by the time of a close request.
await import('./CloseDialogView');

const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));

let shell: FakeShell;

beforeEach(async () => {
  await i18n.changeLanguage('en');
  shell = installFakeShell({
    ack_close: () => null,
    minimize_to_tray: () => null,
    quit_app: () => null,
    set_tray_labels: () => null,
  });
});

describe('"Minimize to Tray"', () => {
  it('closes the dialog at once, leaving no animation to play after the window hid', async () => {
    render(<CloseWindowDialog />);
    await settle();
    await act(async () => shell.fire('velmor-close-requested'));
    await settle();
    const wrap = document.querySelector('.ant-modal-wrap') as HTMLElement;
    expect(wrap).not.toHaveStyle({ display: 'none' });
    // The opening does animate.
    expect(document.querySelector('.ant-modal')?.className).toMatch(/ant-zoom-(appear|enter)/);

    fireEvent.click(screen.getByRole('button', { name: /Minimize to Tray$/ }));
    await waitFor(() => expect(shell.calls()).toContain('minimize_to_tray'), { timeout: 5000 });
    await settle();

    expect(wrap).toHaveStyle({ display: 'none' });
    expect(document.querySelector('[class*="-leave"]')).toBeNull();
    expect(document.querySelector('.ant-modal-mask')).toBeNull();
  });
});
