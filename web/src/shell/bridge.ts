// Thin wrappers over the object the desktop shell defines in every frame of the main
// window (see docs/page-api.md). Its presence is how the page knows it runs in the shell.

// The shell object's types are the console kit's (web/sdk), so the page and the kit
// cannot drift apart.
import type { CommandName, ShellEvent, UnlistenFn, VelmorShell } from '../../sdk/src/index';

export type { CommandName, ShellEvent, UnlistenFn, VelmorShell };

const notInShell = 'desktop shell not available';

function shell(): VelmorShell | undefined {
  return typeof window === 'undefined' ? undefined : window.__VELMOR_SHELL__ || undefined;
}

export function isDesktopShell(): boolean {
  return Boolean(shell());
}

// Rejects with the command's error value: a plain string for the program's commands.
export function invoke<T = unknown>(
  name: CommandName,
  args: Record<string, unknown> = {},
): Promise<T> {
  const s = shell();
  return s ? (s.invoke(name, args) as Promise<T>) : Promise.reject(notInShell);
}

export function listen<T = unknown>(
  event: string,
  handler: (event: ShellEvent<T>) => void,
): Promise<UnlistenFn> {
  const s = shell();
  return s
    ? s.listen(event, handler as (event: ShellEvent) => void)
    : Promise.reject(notInShell);
}

export function emit(event: string, payload?: unknown): Promise<void> {
  const s = shell();
  return s ? s.emit(event, payload) : Promise.reject(notInShell);
}

export function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  const s = shell();
  return s ? s.emitTo(target, event, payload) : Promise.reject(notInShell);
}

export function windowLabel(): string | undefined {
  return shell()?.metadata?.windowLabel;
}
