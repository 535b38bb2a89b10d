// A typed layer over window.__VELMOR_SHELL__, the object the desktop shell defines in
// every frame of its main window (docs/page-api.md, "The shell object").
import type { ArgsOf, CommandName, EventName, ProgramEvents, ResultOf } from './commands';
import { shellUnavailable } from './errors';

export interface ShellEvent<T = unknown> {
  event: string;
  /** The listener's number. */
  id: number;
  payload: T;
}
export type UnlistenFn = () => Promise<void>;

export interface ShellChannel<T = unknown> {
  readonly id: number;
  onmessage: ((message: T) => void) | null;
}

/** The shell object as the desktop program defines it (and the mock copies it). */
export interface VelmorShell {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: ShellEvent) => void): Promise<UnlistenFn>;
  emit(event: string, payload?: unknown): Promise<void>;
  emitTo(target: string, event: string, payload?: unknown): Promise<void>;
  Channel: new () => ShellChannel;
  metadata: { windowLabel: string };
}

declare global {
  interface Window {
    __VELMOR_SHELL__?: VelmorShell;
  }
}

/** The shell object, or undefined outside the desktop shell. */
export function getShell(): VelmorShell | undefined {
  return typeof window === 'undefined' ? undefined : window.__VELMOR_SHELL__ || undefined;
}

/** Its presence is how a page knows it runs inside the desktop shell. */
export function isDesktopShell(): boolean {
  return Boolean(getShell());
}

type ArgsParam<K extends CommandName> = Record<string, never> extends ArgsOf<K>
  ? [args?: ArgsOf<K>]
  : [args: ArgsOf<K>];

/** Calls a command or runtime operation; rejects with its error (a string). */
export function invoke<K extends CommandName>(name: K, ...args: ArgsParam<K>): Promise<ResultOf<K>> {
  const shell = getShell();
  if (!shell) return Promise.reject(shellUnavailable);
  return shell.invoke(name, (args[0] ?? {}) as Record<string, unknown>) as Promise<ResultOf<K>>;
}

/** Listens for a program event (or any event pages emit, typed as unknown). */
export function listen<E extends EventName>(
  event: E,
  handler: (event: ShellEvent<ProgramEvents[E]>) => void,
): Promise<UnlistenFn>;
export function listen<T = unknown>(event: string, handler: (event: ShellEvent<T>) => void): Promise<UnlistenFn>;
export function listen(event: string, handler: (event: ShellEvent) => void): Promise<UnlistenFn> {
  const shell = getShell();
  if (!shell) return Promise.reject(shellUnavailable);
  return shell.listen(event, handler);
}

export function emit(event: string, payload?: unknown): Promise<void> {
  const shell = getShell();
  if (!shell) return Promise.reject(shellUnavailable);
  return shell.emit(event, payload);
}

export function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  const shell = getShell();
  if (!shell) return Promise.reject(shellUnavailable);
  return shell.emitTo(target, event, payload);
}

/** A Channel for native messages of type T; pass it as an argument value. */
export function createChannel<T>(onmessage: (message: T) => void): ShellChannel<T> {
  const shell = getShell();
  if (!shell) throw new Error(shellUnavailable);
  const channel = new shell.Channel() as ShellChannel<T>;
  channel.onmessage = onmessage;
  return channel;
}

/** The label of the window the page is in ("main"), or undefined outside the shell. */
export function windowLabel(): string | undefined {
  return getShell()?.metadata.windowLabel;
}
