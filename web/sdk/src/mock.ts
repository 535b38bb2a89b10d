// A stand-in for the desktop shell in a plain browser: a console's own tests and its
// development server run against it without the desktop program. It answers the program's
// commands the way the program does (their checks and error texts included, for the link
// opener), simulates the close handshake and sends the program's events on request.
import type { ArgsOf, CommandName, DownloadRequest, ProgramEvents, ResultOf } from './commands';
import { programCommands, runtimeOperations } from './names';
import type { ShellChannel, ShellEvent, UnlistenFn, VelmorShell } from './shell';

type Handler<K extends CommandName> = (args: ArgsOf<K>) => ResultOf<K> | Promise<ResultOf<K>>;
export type MockHandlers = { [K in CommandName]?: Handler<K> };

export interface MockShellOptions {
  /** What backend_port answers (default null: not known yet). */
  port?: number | null;
  /** What backend_startup_error answers (default null). */
  startupError?: string | null;
  version?: string;
  windowLabel?: string;
  /** How long a close request waits for ack_close before the window is hidden (1500 ms). */
  closeTimeoutMs?: number;
  /** Answers of your own, for any command or operation, replacing the mock's. */
  handlers?: MockHandlers;
}

/** How a simulated close request ended. */
export type CloseOutcome = 'minimized' | 'quit' | 'acknowledged' | 'hidden';

export interface MockState {
  visible: boolean;
  quit: boolean;
  trayLabels: { showWindow: string; quit: string };
  openedLinks: string[];
  downloads: DownloadRequest[];
  relaunches: number;
}

export interface MockShell {
  shell: VelmorShell;
  state: MockState;
  /** Every call, in order. */
  calls: { name: string; args: Record<string, unknown> }[];
  /** Makes it window.__VELMOR_SHELL__ (of the given window, default the global one). */
  install(target?: Window): void;
  uninstall(target?: Window): void;
  /** The window's close button: velmor-close-requested, then the 1.5 s watchdog. */
  requestClose(): Promise<CloseOutcome>;
  /** Sends one of the program's events (or any event) to the page's listeners. */
  emit<E extends keyof ProgramEvents>(event: E, payload: ProgramEvents[E]): void;
  emit(event: string, payload?: unknown): void;
  /** Sends a message to a Channel the page passed in a call. */
  send(channel: ShellChannel, message: unknown): void;
  listenerCount(event?: string): number;
}

const allowed = new Set<string>([...programCommands, ...runtimeOperations]);

function externalLinkError(url: unknown): string | null {
  if (typeof url !== 'string') {
    return 'invalid args `url` for command `open_external_link`: missing required key url';
  }
  if (url.trim() === '') return 'external link is empty';
  if (url !== url.trim()) return 'external link has leading or trailing whitespace';
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f-\u009f]/.test(url)) return 'external link contains control characters';
  if (!/^(https?:\/\/|mailto:|tel:)/i.test(url)) return 'external link protocol is not supported';
  return null;
}

export function createMockShell(options: MockShellOptions = {}): MockShell {
  const closeTimeoutMs = options.closeTimeoutMs ?? 1500;
  const listeners = new Map<number, { event: string; handler: (e: ShellEvent) => void }>();
  let nextListener = 1;
  let pendingClose: { acked: boolean; settle: (outcome: CloseOutcome) => void } | null = null;
  const state: MockState = {
    visible: true,
    quit: false,
    trayLabels: { showWindow: 'Show Window', quit: 'Quit' },
    openedLinks: [],
    downloads: [],
    relaunches: 0,
  };
  const calls: MockShell['calls'] = [];

  const deliver = (event: string, payload: unknown) => {
    for (const [id, l] of [...listeners]) {
      if (l.event === event) l.handler({ event, id, payload });
    }
  };

  const settleClose = (outcome: CloseOutcome) => {
    const pending = pendingClose;
    pendingClose = null;
    pending?.settle(outcome);
  };

  const answers: { [name: string]: (args: Record<string, unknown>) => unknown } = {
    backend_port: () => options.port ?? null,
    backend_startup_error: () => options.startupError ?? null,
    restart_backend: () => {
      state.relaunches += 1;
      return null;
    },
    download_backend_file: (args) => {
      const request = args.request as DownloadRequest | undefined;
      if (!request || typeof request.url !== 'string' || typeof request.filePath !== 'string') {
        throw 'invalid args `request` for command `download_backend_file`: missing required key request';
      }
      if (request.filePath.trim() === '') throw 'download file path is empty';
      state.downloads.push(request);
      return null;
    },
    open_external_link: (args) => {
      const error = externalLinkError(args.url);
      if (error) throw error;
      state.openedLinks.push(args.url as string);
      return null;
    },
    set_tray_labels: (args) => {
      for (const key of ['showWindow', 'quit'] as const) {
        if (typeof args[key] !== 'string') {
          throw `invalid args \`${key}\` for command \`set_tray_labels\`: missing required key ${key}`;
        }
      }
      state.trayLabels = { showWindow: args.showWindow as string, quit: args.quit as string };
      return null;
    },
    ack_close: () => {
      if (pendingClose) pendingClose.acked = true;
      return null;
    },
    minimize_to_tray: () => {
      state.visible = false;
      settleClose('minimized');
      return null;
    },
    quit_app: () => {
      if (!state.quit) {
        state.quit = true;
        state.visible = true;
        deliver('velmor-shutdown-started', null);
      }
      settleClose('quit');
      return null;
    },
    'app.name': () => 'Velmor Desktop',
    'app.version': () => options.version ?? '0.0.0-mock',
    'app.identifier': () => 'app.velmor.desktop',
    'app.supports_multiple_windows': () => true,
    'window.show': () => {
      state.visible = true;
      return null;
    },
    'window.hide': () => {
      state.visible = false;
      return null;
    },
    'window.is_visible': () => state.visible,
    'window.title': () => 'Velmor Desktop',
    'window.get_all_windows': () => [options.windowLabel ?? 'main'],
    'event.emit': (args) => {
      deliver(String(args.event), args.payload ?? null);
      return null;
    },
  };

  class Channel implements ShellChannel {
    readonly id = Math.floor(Math.random() * 2 ** 32);
    onmessage: ((message: unknown) => void) | null = null;
  }

  const shell: VelmorShell = {
    async invoke(name, args = {}) {
      calls.push({ name, args });
      if (!allowed.has(name)) throw `Command ${name} not allowed by ACL`;
      const own = (options.handlers as Record<string, ((a: unknown) => unknown) | undefined> | undefined)?.[
        name
      ];
      if (own) return own(args);
      const answer = answers[name];
      if (!answer) throw `the mock shell does not answer ${name}: pass a handler for it`;
      return answer(args);
    },
    async listen(event, handler): Promise<UnlistenFn> {
      const id = nextListener++;
      listeners.set(id, { event, handler });
      return async () => {
        listeners.delete(id);
      };
    },
    async emit(event, payload) {
      deliver(event, payload ?? null);
    },
    async emitTo(target, event, payload) {
      if (target === (options.windowLabel ?? 'main')) deliver(event, payload ?? null);
    },
    Channel,
    metadata: { windowLabel: options.windowLabel ?? 'main' },
  };

  const mock: MockShell = {
    shell,
    state,
    calls,
    install(target = window) {
      target.__VELMOR_SHELL__ = shell;
    },
    uninstall(target = window) {
      delete target.__VELMOR_SHELL__;
    },
    requestClose() {
      settleClose(pendingClose?.acked ? 'acknowledged' : 'hidden');
      return new Promise<CloseOutcome>((resolve) => {
        const timer = setTimeout(() => {
          if (!pendingClose) return;
          // Unacknowledged: the watchdog hides the window.
          if (!pendingClose.acked) state.visible = false;
          settleClose(pendingClose.acked ? 'acknowledged' : 'hidden');
        }, closeTimeoutMs);
        pendingClose = {
          acked: false,
          settle: (outcome) => {
            clearTimeout(timer);
            resolve(outcome);
          },
        };
        deliver('velmor-close-requested', null);
      });
    },
    emit(event: string, payload?: unknown) {
      deliver(event, payload ?? null);
    },
    send(channel, message) {
      channel.onmessage?.(message);
    },
    listenerCount(event) {
      return [...listeners.values()].filter((l) => event === undefined || l.event === event).length;
    },
  };
  return mock;
}
