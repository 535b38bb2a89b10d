import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import i18n from '../i18n';
import type { ShellEvent, UnlistenFn } from '../shell/bridge';
import { deferred, installFakeShell, type FakeShell } from '../test/fakeShell';
import { ThemeProvider } from '../theme/ThemeProvider';
import CloseWindowDialog from './CloseWindowDialog';

// The page loads the dialog's code with the first close request; loaded here up front, every
// test sees the dialog as soon as its request has been handled.
await import('./CloseDialogView');

const actionKey = 'velmor.closeWindowAction';
const closeRequested = 'velmor-close-requested';
const shutdownStarted = 'velmor-shutdown-started';

// Lets the fake shell's promises and React's updates run to the end.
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

async function mount() {
  const view = render(<CloseWindowDialog />);
  await settle();
  return view;
}

async function fire(event: string) {
  await act(async () => shell.fire(event));
  await settle();
}

// The commands of the close handshake, without the tray labels sent on mount.
const handshake = () => shell.calls().filter((name) => name !== 'set_tray_labels');

// "Minimize to Tray" sends its command only once the closed dialog has been painted.
async function sent(command: string) {
  await waitFor(() => expect(handshake()).toContain(command), { timeout: 5000 });
  await settle();
}
const dialog = () => screen.queryByRole('dialog');
const checkbox = () => screen.getByRole('checkbox', { name: 'Remember my choice' });
const button = (name: string) => screen.getByRole('button', { name: new RegExp(`${name}$`) });

function expectQuitting() {
  const shown = dialog() as HTMLElement;
  expect(shown).toBeInTheDocument();
  expect(within(shown).getAllByText('Quit App...')).toHaveLength(2);
  expect(shown.querySelector('.ant-spin')).not.toBeNull();
  expect(within(shown).queryAllByRole('button')).toHaveLength(0);
  expect(within(shown).queryByRole('checkbox')).toBeNull();
}

describe('a close request', () => {
  it('with nothing remembered is acknowledged and asks with the box unticked, every time', async () => {
    await mount();

    await fire(closeRequested);
    expect(handshake()).toEqual(['ack_close']);
    expect(within(dialog() as HTMLElement).getByText('Close Window')).toBeInTheDocument();
    expect(
      screen.getByText(
        'What would you like to do when closing the window? Quitting the app stops all running tasks and scheduled jobs.',
      ),
    ).toBeInTheDocument();
    expect(checkbox()).not.toBeChecked();

    fireEvent.click(checkbox());
    expect(checkbox()).toBeChecked();
    await fire(closeRequested);
    expect(handshake()).toEqual(['ack_close', 'ack_close']);
    expect(checkbox()).not.toBeChecked();
  });

  it.each([
    ['minimize-to-tray', ['ack_close', 'minimize_to_tray'], false],
    ['quit', ['ack_close', 'quit_app'], false],
    ['Quit', ['ack_close'], true],
    ['MINIMIZE-TO-TRAY', ['ack_close'], true],
    [' quit', ['ack_close'], true],
  ])('with "%s" stored sends %j; dialog shown: %s', async (stored, commands, asks) => {
    window.localStorage.setItem(actionKey, stored);
    await mount();

    await fire(closeRequested);

    expect(handshake()).toEqual(commands);
    expect(dialog() !== null).toBe(asks);
  });

  it('with "quit" remembered quits without asking, and the shutdown then shows the quitting state', async () => {
    window.localStorage.setItem(actionKey, 'quit');
    await mount();

    await fire(closeRequested);
    expect(handshake()).toEqual(['ack_close', 'quit_app']);
    expect(dialog()).toBeNull();

    await fire(shutdownStarted);
    expectQuitting();
  });
});

describe('choosing in the dialog', () => {
  it.each([
    ['Minimize to Tray', true, 'minimize_to_tray', 'minimize-to-tray'],
    ['Minimize to Tray', false, 'minimize_to_tray', null],
    ['Quit App', true, 'quit_app', 'quit'],
    ['Quit App', false, 'quit_app', null],
  ])('"%s" with the box ticked: %s sends %s with %j stored', async (name, tick, command, stored) => {
    const storedAtCall: (string | null)[] = [];
    shell.handlers[command] = () => {
      storedAtCall.push(window.localStorage.getItem(actionKey));
      return null;
    };
    await mount();
    await fire(closeRequested);

    if (tick) fireEvent.click(checkbox());
    fireEvent.click(button(name));
    await sent(command);

    expect(storedAtCall).toEqual([stored]);
    if (command === 'quit_app') {
      expectQuitting();
    } else {
      expect(dialog()).toBeNull();
    }
  });

  it('remembers a ticked "Minimize to Tray" for the next close request', async () => {
    await mount();
    await fire(closeRequested);
    fireEvent.click(checkbox());
    fireEvent.click(button('Minimize to Tray'));
    await sent('minimize_to_tray');

    await fire(closeRequested);

    expect(handshake()).toEqual(['ack_close', 'minimize_to_tray', 'ack_close', 'minimize_to_tray']);
    expect(dialog()).toBeNull();
  });

  it('closes for "Minimize to Tray" before the window hides, and shows the action pending if asked again', async () => {
    const answer = deferred<null>();
    shell.handlers.minimize_to_tray = () => answer.promise;
    await mount();
    await fire(closeRequested);

    fireEvent.click(button('Minimize to Tray'));
    expect(dialog()).toBeNull();
    expect(handshake()).toEqual(['ack_close']);
    await sent('minimize_to_tray');

    await fire(closeRequested);
    expect(button('Minimize to Tray')).toHaveClass('ant-btn-loading');
    expect(button('Quit App')).toBeDisabled();

    await act(async () => answer.resolve(null));
    await settle();
    expect(dialog()).toBeNull();
  });

  it('sends "Minimize to Tray" also when the page gets no animation frames', async () => {
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation(() => 0);
    await mount();
    await fire(closeRequested);

    fireEvent.click(button('Minimize to Tray'));

    await sent('minimize_to_tray');
    expect(dialog()).toBeNull();
  });

  it('opens again to choose when minimize_to_tray fails', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    shell.handlers.minimize_to_tray = () => {
      throw 'hide refused';
    };
    await mount();
    await fire(closeRequested);

    fireEvent.click(button('Minimize to Tray'));
    await sent('minimize_to_tray');

    expect(within(dialog() as HTMLElement).getByText('Close Window')).toBeInTheDocument();
    expect(button('Minimize to Tray')).toBeEnabled();
    expect(button('Quit App')).toBeEnabled();
    expect(error).toHaveBeenCalledWith('Failed to run close action:', 'hide refused');
  });

  it('returns to choosing when quit_app fails', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    shell.handlers.quit_app = () => {
      throw 'exit refused';
    };
    await mount();
    await fire(closeRequested);

    fireEvent.click(button('Quit App'));
    await settle();

    expect(within(dialog() as HTMLElement).getByText('Close Window')).toBeInTheDocument();
    expect(button('Quit App')).toBeEnabled();
    expect(button('Minimize to Tray')).toBeEnabled();
    expect(checkbox()).toBeInTheDocument();
    expect(error).toHaveBeenCalledWith('Failed to run close action:', 'exit refused');
  });

  it('can only be left by choosing: no close icon, Escape and a click beside it do nothing', async () => {
    await mount();
    await fire(closeRequested);
    const shown = dialog() as HTMLElement;

    expect(document.querySelector('.ant-modal-close')).toBeNull();
    fireEvent.keyDown(shown, { key: 'Escape', code: 'Escape', keyCode: 27 });
    const wrap = document.querySelector('.ant-modal-wrap') as HTMLElement;
    fireEvent.mouseDown(wrap);
    fireEvent.mouseUp(wrap);
    fireEvent.click(wrap);
    await settle();

    expect(dialog()).toBeInTheDocument();
    expect(handshake()).toEqual(['ack_close']);
  });
});

describe('shutdown', () => {
  it('opens the closed dialog in the quitting state', async () => {
    await mount();
    expect(dialog()).toBeNull();

    await fire(shutdownStarted);

    expectQuitting();
  });
});

describe('theme', () => {
  // stored "velmor-theme", system prefers dark, dialog background, title colour
  it.each([
    ['light', false, 'rgb(255, 255, 255)', 'rgba(0, 0, 0, 0.88)'],
    ['dark', false, 'rgb(31, 31, 31)', 'rgba(255, 255, 255, 0.85)'],
    ['system', true, 'rgb(31, 31, 31)', 'rgba(255, 255, 255, 0.85)'],
  ])(
    'follows the page: %s (system dark: %s) draws the dialog on %s',
    async (mode, systemDark, background, title) => {
      window.localStorage.setItem('velmor-theme', mode);
      vi.stubGlobal('matchMedia', () => ({
        matches: systemDark,
        addEventListener: () => {},
        removeEventListener: () => {},
      }));
      render(
        <ThemeProvider>
          <CloseWindowDialog />
        </ThemeProvider>,
      );
      await settle();
      await fire(closeRequested);

      const shown = dialog() as HTMLElement;
      const content = shown.querySelector('.ant-modal-content') as Element;
      expect(getComputedStyle(content).backgroundColor).toBe(background);
      expect(getComputedStyle(within(shown).getByText('Close Window')).color).toBe(title);
    },
  );
});

describe('tray labels', () => {
  it('are sent for the current language on mount and again on every language change', async () => {
    await i18n.changeLanguage('zh');
    await mount();
    expect(shell.callsOf('set_tray_labels')).toEqual([{ showWindow: '显示窗口', quit: '退出应用' }]);
    await fire(closeRequested);
    expect(within(dialog() as HTMLElement).getByText('关闭窗口')).toBeInTheDocument();

    await act(async () => {
      await i18n.changeLanguage('en');
    });
    await settle();

    expect(shell.callsOf('set_tray_labels')).toEqual([
      { showWindow: '显示窗口', quit: '退出应用' },
      { showWindow: 'Show Window', quit: 'Quit App' },
    ]);
    expect(within(dialog() as HTMLElement).getByText('Close Window')).toBeInTheDocument();
  });
});

describe('failures', () => {
  const failListen = (event: string) => (s: FakeShell) => {
    const listen = s.listen.getMockImplementation() as (
      name: string,
      handler: (e: ShellEvent) => void,
    ) => Promise<UnlistenFn>;
    s.listen.mockImplementation((name: string, handler: (e: ShellEvent) => void) =>
      name === event ? Promise.reject('refused') : listen(name, handler),
    );
  };
  const failCommand = (name: string) => (s: FakeShell) => {
    s.handlers[name] = () => {
      throw 'refused';
    };
  };

  it.each([
    ['ack_close', failCommand('ack_close'), closeRequested, 'Failed to ack close request:'],
    [
      'a remembered action',
      (s: FakeShell) => {
        window.localStorage.setItem(actionKey, 'minimize-to-tray');
        failCommand('minimize_to_tray')(s);
      },
      closeRequested,
      'Failed to run remembered close action:',
    ],
    ['the close subscription', failListen(closeRequested), null, 'Failed to listen for close requests:'],
    ['the shutdown subscription', failListen(shutdownStarted), null, 'Failed to listen for shutdown status:'],
    ['set_tray_labels', failCommand('set_tray_labels'), null, 'Failed to update tray labels:'],
  ])('of %s are reported on the developer console', async (_name, arrange, event, message) => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    arrange(shell);
    await mount();
    if (event) await fire(event);

    expect(error).toHaveBeenCalledExactlyOnceWith(message, 'refused');
  });
});

describe('lifetime', () => {
  it('removes its subscriptions on unmount, also one that completes afterwards', async () => {
    const late = deferred<UnlistenFn>();
    const lateUnlisten = vi.fn(async () => {});
    const listen = shell.listen.getMockImplementation() as (
      name: string,
      handler: (e: ShellEvent) => void,
    ) => Promise<UnlistenFn>;
    shell.listen.mockImplementation((name: string, handler: (e: ShellEvent) => void) =>
      name === closeRequested ? late.promise : listen(name, handler),
    );
    const view = await mount();
    expect(shell.listenerCount(shutdownStarted)).toBe(1);

    view.unmount();
    expect(shell.listenerCount(shutdownStarted)).toBe(0);
    late.resolve(lateUnlisten);
    await settle();
    expect(lateUnlisten).toHaveBeenCalledTimes(1);

    await act(async () => {
      await i18n.changeLanguage('zh');
    });
    expect(shell.callsOf('set_tray_labels')).toHaveLength(1);
  });

  it('renders nothing and subscribes to nothing outside the desktop shell', async () => {
    vi.unstubAllGlobals();
    const fetch = vi.fn();
    vi.stubGlobal('fetch', fetch);

    const { container } = await mount();
    await act(async () => {
      await i18n.changeLanguage('zh');
    });

    expect(container).toBeEmptyDOMElement();
    expect(document.querySelector('.ant-modal-root')).toBeNull();
    expect(shell.listen).not.toHaveBeenCalled();
    expect(shell.invoke).not.toHaveBeenCalled();
    expect(fetch).not.toHaveBeenCalled();
  });
});
