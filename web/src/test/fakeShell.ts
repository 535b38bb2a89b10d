import { vi } from 'vitest';
import type { ShellEvent, VelmorShell } from '../shell/bridge';

// A command answers with a value or a promise; throwing (or rejecting) fails the call with
// that value, as the shell does with its plain error strings.
export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface FakeShell {
  shell: VelmorShell;
  invoke: ReturnType<typeof vi.fn>;
  listen: ReturnType<typeof vi.fn>;
  handlers: Record<string, CommandHandler>;
  // Names of the commands called so far, in order.
  calls(): string[];
  callsOf(name: string): Record<string, unknown>[];
  fire(event: string): void;
  listenerCount(event: string): number;
}

export function installFakeShell(handlers: Record<string, CommandHandler> = {}): FakeShell {
  const listeners = new Map<number, { event: string; handler: (e: ShellEvent) => void }>();
  let nextId = 1;
  const invoke = vi.fn(async (name: string, args: Record<string, unknown> = {}) => {
    const handler = fake.handlers[name];
    if (!handler) throw `Command ${name} not found`;
    return handler(args);
  });
  const listen = vi.fn(async (event: string, handler: (e: ShellEvent) => void) => {
    const id = nextId++;
    listeners.set(id, { event, handler });
    return async () => {
      listeners.delete(id);
    };
  });
  const shell: VelmorShell = {
    invoke,
    listen,
    emit: vi.fn(async () => {}),
    emitTo: vi.fn(async () => {}),
    Channel: class {
      readonly id = 1;
      onmessage = null;
    },
    metadata: { windowLabel: 'main' },
  };
  const fake: FakeShell = {
    shell,
    invoke,
    listen,
    handlers: { ...handlers },
    calls: () => invoke.mock.calls.map(([name]) => name as string),
    callsOf: (name) =>
      invoke.mock.calls.filter(([n]) => n === name).map(([, args]) => args as Record<string, unknown>),
    fire: (event) => {
      for (const [id, l] of [...listeners]) {
        if (l.event === event) l.handler({ event, id, payload: null });
      }
    },
    listenerCount: (event) => [...listeners.values()].filter((l) => l.event === event).length,
  };
  vi.stubGlobal('__VELMOR_SHELL__', shell);
  return fake;
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
