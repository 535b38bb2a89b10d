import { invoke, isDesktopShell } from '../shell/bridge';

const loopbackOrigin = 'http://127.0.0.1:';

let cached: Promise<string> | null = null;

async function askBase(): Promise<string> {
  if (!isDesktopShell()) return '';
  const port = await invoke<unknown>('backend_port');
  return typeof port === 'number' && port > 0 ? `${loopbackOrigin}${port}` : '';
}

// The backend base URL without a trailing slash, or '' while no port is known. One
// resolution is shared by every caller; only a non-empty base stays cached, so an empty or
// failed answer is asked again by the next caller.
export function resolveBackendBase(): Promise<string> {
  if (!cached) {
    const pending = askBase();
    cached = pending;
    const drop = () => {
      if (cached === pending) cached = null;
    };
    pending.then((base) => {
      if (!base) drop();
    }, drop);
  }
  return cached;
}

// A relaunch may bring a new port.
export function dropBackendBase(): void {
  cached = null;
}

export function consoleUrl(base: string): string {
  return `${base.replace(/\/+$/, '')}/console`;
}

// The last startup error text, or '' when there is none or it cannot be read.
export async function readStartupError(): Promise<string> {
  if (!isDesktopShell()) return '';
  try {
    const error = await invoke<unknown>('backend_startup_error');
    return typeof error === 'string' ? error : '';
  } catch {
    return '';
  }
}
