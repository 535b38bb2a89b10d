import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { dropBackendBase } from '../backend/backendBase';
import i18n from '../i18n';
import { replaceLocation } from '../shell/navigation';
import { deferred, installFakeShell, type FakeShell } from '../test/fakeShell';
import BackendGate from './BackendGate';

vi.mock('../shell/navigation', () => ({ replaceLocation: vi.fn() }));

const port = 43117;
const base = `http://127.0.0.1:${port}`;

type Probe = (url: string, init: RequestInit) => Promise<{ ok: boolean; status: number }>;

const answer = (status: number) => Promise.resolve({ ok: status >= 200 && status < 300, status });

// A request that only ends when it is aborted.
const hang: Probe = (_url, init) =>
  new Promise((_resolve, reject) => {
    init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
  });

function stubFetch(probe: Probe) {
  const fetch = vi.fn(probe);
  vi.stubGlobal('fetch', fetch);
  return fetch;
}

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function renderGate(ui = <BackendGate />) {
  const view = render(ui);
  await advance(0);
  return view;
}

const progressLabel = () => within(screen.getByRole('progressbar')).getByText(/^\d+s$/).textContent;
const retryButton = () => screen.queryByRole('button', { name: 'Retry' });

function expectFailed(text: string, hint: string) {
  expect(screen.getByText(text)).toBeInTheDocument();
  expect(screen.getByText(hint)).toBeInTheDocument();
  expect(retryButton()).toBeInTheDocument();
  expect(screen.getByRole('progressbar')).toHaveClass('ant-progress-status-exception');
}

const errorHint =
  'The backend process could not be launched. Check application logs for details.';
const timeoutHint =
  'Backend failed to start. Please retry, or check application logs for details.';

let shell: FakeShell;
let t0: number;

beforeEach(async () => {
  vi.useFakeTimers();
  t0 = Date.now();
  dropBackendBase();
  vi.mocked(replaceLocation).mockClear();
  await i18n.changeLanguage('en');
  shell = installFakeShell({
    backend_port: () => null,
    backend_startup_error: () => null,
    restart_backend: () => null,
  });
});

afterEach(() => {
  window.history.replaceState(null, '', '/');
});

describe('a wait that succeeds', () => {
  it('goes to the console at once when the backend answers the first probe', async () => {
    shell.handlers.backend_port = () => port;
    const fetch = stubFetch(() => answer(200));

    await renderGate();

    expect(fetch).toHaveBeenCalledTimes(1);
    expect(fetch).toHaveBeenCalledWith(`${base}/api/version`, {
      cache: 'no-store',
      signal: expect.any(AbortSignal),
    });
    expect(replaceLocation).toHaveBeenCalledExactlyOnceWith(`${base}/console`);
    expect(progressLabel()).toBe('0s');
    expect(retryButton()).toBeNull();
    expect(screen.queryByText(errorHint)).toBeNull();
    expect(screen.queryByText(timeoutHint)).toBeNull();
  });

  it('keeps checking while /api/version answers 503, then navigates once it answers 200', async () => {
    shell.handlers.backend_port = () => port;
    stubFetch(() => answer(Date.now() - t0 < 10_000 ? 503 : 200));

    await renderGate();
    await advance(9000);

    expect(replaceLocation).not.toHaveBeenCalled();
    expect(progressLabel()).toBe('9s');
    expect(screen.getByText('Connecting to backend...')).toBeInTheDocument();
    expect(screen.getByRole('progressbar')).not.toHaveClass('ant-progress-status-exception');
    expect(retryButton()).toBeNull();

    await advance(1000);
    expect(replaceLocation).toHaveBeenCalledExactlyOnceWith(`${base}/console`);
  });

  it('aborts a hanging probe after 2.5 s and starts the next attempt 1 s later', async () => {
    shell.handlers.backend_port = () => port;
    const fetch = stubFetch(hang);

    await renderGate();
    const firstSignal = fetch.mock.calls[0][1].signal as AbortSignal;
    await advance(2499);
    expect(firstSignal.aborted).toBe(false);

    await advance(1);
    expect(firstSignal.aborted).toBe(true);
    // Elapsed is rounded to the nearest second: 2.5 s reads 3s.
    expect(progressLabel()).toBe('3s');

    await advance(999);
    expect(fetch).toHaveBeenCalledTimes(1);
    await advance(1);
    expect(fetch).toHaveBeenCalledTimes(2);
  });
});

describe('a wait that fails', () => {
  it.each([
    ['no port known', () => null],
    ['the port known and /api/version answering 503', () => port],
  ])(
    'with %s, shows an error recorded 1 s after an error check at the first attempt 3 s after that check',
    async (_name, backendPort) => {
      shell.handlers.backend_port = backendPort;
      stubFetch(() => answer(503));
      const error = 'backend exited with status 1: Traceback (most recent call last)';
      shell.handlers.backend_startup_error = () => (Date.now() - t0 >= 1000 ? error : null);

      await renderGate();
      await advance(2999);
      expect(shell.callsOf('backend_startup_error')).toHaveLength(1);
      expect(screen.getByText('Connecting to backend...')).toBeInTheDocument();

      await advance(1);
      expect(shell.callsOf('backend_startup_error')).toHaveLength(2);
      expectFailed('Backend failed to start.', errorHint);
      const details = screen.getByText('Show error details').closest('details');
      expect(details).not.toHaveAttribute('open');
      expect(within(details as HTMLElement).getByText(error).tagName).toBe('PRE');

      const callsAtError = shell.invoke.mock.calls.length;
      await advance(10_000);
      expect(shell.invoke.mock.calls.length).toBe(callsAtError);
      expect(replaceLocation).not.toHaveBeenCalled();
    },
  );

  it.each([
    // Attempts every second; the limit is reached at 180 s.
    ['no port and no error', () => null, () => answer(503), 180],
    // Every probe hangs for 2.5 s, so attempts come every 3.5 s; the first one at or past
    // the limit ends at 178.5 + 2.5 = 181 s.
    ['every probe hanging', () => port, hang, 181],
  ])(
    'with %s, ends in timeout after one last error check',
    async (_name, backendPort, probe, seconds) => {
      shell.handlers.backend_port = backendPort;
      stubFetch(probe);

      await renderGate();
      await advance(179_000);
      expect(screen.getByRole('progressbar')).toHaveAttribute('aria-valuenow', '99');
      expect(retryButton()).toBeNull();

      await advance((seconds - 179) * 1000);
      expectFailed(`Backend failed to start within ${seconds} seconds.`, timeoutHint);
      expect(progressLabel()).toBe(`${seconds}s`);
      expect(screen.getByRole('progressbar')).toHaveAttribute('aria-valuenow', '100');
      expect(screen.queryByText('Show error details')).toBeNull();
      // The regular check of that attempt, then the last one.
      expect(shell.calls().slice(-2)).toEqual(['backend_startup_error', 'backend_startup_error']);

      const callsAtTimeout = shell.invoke.mock.calls.length;
      await advance(10_000);
      expect(shell.invoke.mock.calls.length).toBe(callsAtTimeout);
    },
  );
});

describe('Retry', () => {
  it('resets to 0 s at once, relaunches, asks for the port again and waits anew', async () => {
    shell.handlers.backend_port = () => port;
    const probe = vi.fn<Probe>(() => answer(503));
    stubFetch((url, init) => probe(url, init));
    shell.handlers.backend_startup_error = () =>
      Date.now() - t0 >= 5000 ? 'backend exited with status 1' : null;
    const relaunch = deferred<null>();
    shell.handlers.restart_backend = () => relaunch.promise;

    await renderGate();
    await advance(6000);
    expect(progressLabel()).toBe('5s');

    fireEvent.click(retryButton() as HTMLElement);
    await advance(0);
    expect(progressLabel()).toBe('0s');
    expect(screen.getByText('Starting backend...')).toBeInTheDocument();
    expect(retryButton()).toBeNull();
    expect(shell.calls().at(-1)).toBe('restart_backend');

    // The relaunched backend has a new port; a stale cached base would miss it.
    shell.handlers.backend_port = () => port + 1;
    shell.handlers.backend_startup_error = () => null;
    probe.mockImplementation(() => answer(200));
    relaunch.resolve(null);
    await advance(0);

    expect(shell.calls().slice(-2)).toEqual(['restart_backend', 'backend_port']);
    expect(replaceLocation).toHaveBeenCalledExactlyOnceWith(`http://127.0.0.1:${port + 1}/console`);
  });

  it.each([
    [
      'the startup error',
      'failed to spawn backend: permission denied',
      'Backend failed to start.',
      errorHint,
    ],
    ['no error text', null, 'Backend failed to start within 0 seconds.', timeoutHint],
  ])(
    'with a failing relaunch and %s, ends in the matching failure',
    async (_name, startupError, text, hint) => {
      stubFetch(() => answer(503));
      shell.handlers.backend_startup_error = () => 'backend exited with status 2';

      await renderGate();
      expect(retryButton()).toBeInTheDocument();

      shell.handlers.restart_backend = () => {
        throw 'failed to spawn backend: permission denied';
      };
      shell.handlers.backend_startup_error = () => startupError;
      fireEvent.click(retryButton() as HTMLElement);
      await advance(0);

      expectFailed(text, hint);
      expect(progressLabel()).toBe('0s');
      if (startupError) {
        expect(screen.getByText(startupError).tagName).toBe('PRE');
      } else {
        expect(screen.queryByText('Show error details')).toBeNull();
      }
      expect(shell.calls().slice(-2)).toEqual(['restart_backend', 'backend_startup_error']);
    },
  );
});

describe('stale work', () => {
  it('lets only the newest wait act when the gate is mounted twice', async () => {
    const portAnswer = deferred<number>();
    shell.handlers.backend_port = () => portAnswer.promise;
    const fetch = stubFetch(() => answer(200));

    await renderGate(
      <StrictMode>
        <BackendGate />
      </StrictMode>,
    );
    portAnswer.resolve(port);
    await advance(0);

    expect(fetch).toHaveBeenCalledTimes(1);
    expect(replaceLocation).toHaveBeenCalledExactlyOnceWith(`${base}/console`);
  });

  it('ignores a probe answer that arrives after the gate went away', async () => {
    shell.handlers.backend_port = () => port;
    // This backend answers late and takes no notice of the abort.
    const fetch = stubFetch(
      () => new Promise((resolve) => setTimeout(() => resolve({ ok: true, status: 200 }), 1000)),
    );

    const view = await renderGate();
    await advance(500);
    view.unmount();
    const callsAtUnmount = shell.invoke.mock.calls.length;
    await advance(5000);

    expect((fetch.mock.calls[0][1].signal as AbortSignal).aborted).toBe(true);
    expect(replaceLocation).not.toHaveBeenCalled();
    expect(shell.invoke.mock.calls.length).toBe(callsAtUnmount);
  });
});

describe('activation', () => {
  it.each([
    ['/console', false],
    ['/console/', false],
    ['/console/agents?tab=1', false],
    ['/consoles', true],
    ['/', true],
  ])('on %s inside the shell gates: %s', async (path, gates) => {
    window.history.replaceState(null, '', path);
    stubFetch(() => answer(503));

    await renderGate(
      <BackendGate>
        <p>console</p>
      </BackendGate>,
    );

    expect(screen.queryByRole('progressbar') !== null).toBe(gates);
    expect(screen.queryByText('console') !== null).toBe(!gates);
    expect(shell.invoke.mock.calls.length > 0).toBe(gates);
  });

  it('renders only its children and calls nothing outside the desktop shell', async () => {
    vi.unstubAllGlobals();
    const fetch = stubFetch(() => answer(200));

    const { container } = await renderGate();
    await advance(5000);

    expect(container).toBeEmptyDOMElement();
    expect(fetch).not.toHaveBeenCalled();
    expect(shell.invoke).not.toHaveBeenCalled();
    expect(replaceLocation).not.toHaveBeenCalled();
  });
});

describe('lines for the program log', () => {
  function installLogHandler() {
    const posted: { kind: string; level: string; text: string }[] = [];
    window.webkit = {
      messageHandlers: { velmorLog: { postMessage: (m: string) => posted.push(JSON.parse(m)) } },
    };
    return posted;
  }

  afterEach(() => {
    delete window.webkit;
  });

  it('tells each new probe failure once, then the error the card shows', async () => {
    const posted = installLogHandler();
    shell.handlers.backend_port = () => port;
    stubFetch(() => answer(Date.now() - t0 < 2000 ? 404 : 500));
    shell.handlers.backend_startup_error = () =>
      Date.now() - t0 >= 2500 ? 'backend process exited unexpectedly with code 3\n\nLast stderr:\nboom' : null;

    await renderGate();
    await advance(3000);

    expectFailed('Backend failed to start.', errorHint);
    expect(posted).toEqual([
      { kind: 'page', level: 'warn', text: `[gate] probe of ${base}/api/version failed: status 404` },
      { kind: 'page', level: 'warn', text: `[gate] probe of ${base}/api/version failed: status 500` },
      {
        kind: 'page',
        level: 'warn',
        text: '[gate] the card shows the startup error: backend process exited unexpectedly with code 3',
      },
    ]);
  });

  it('tells a refused probe by its error and the timeout by its seconds', async () => {
    const posted = installLogHandler();
    shell.handlers.backend_port = () => port;
    stubFetch(() => Promise.reject(new TypeError('Load failed')));

    await renderGate();
    await advance(180_000);

    expectFailed('Backend failed to start within 180 seconds.', timeoutHint);
    expect(posted.map((p) => p.text)).toEqual([
      `[gate] probe of ${base}/api/version failed: TypeError: Load failed`,
      '[gate] the card shows the timeout after 180 s',
    ]);
  });
});
