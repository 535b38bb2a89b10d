import { isDesktopShell } from '../shell/bridge';

type LocationParts = Pick<Location, 'protocol' | 'hostname' | 'pathname'>;

// The console served by the backend runs in the same window and must never gate itself.
export function isConsoleLocation({ protocol, hostname, pathname }: LocationParts): boolean {
  return (
    protocol === 'http:' &&
    (hostname === '127.0.0.1' || hostname === 'localhost') &&
    (pathname === '/console' || pathname.startsWith('/console/'))
  );
}

export function isGateActive(): boolean {
  return isDesktopShell() && !isConsoleLocation(window.location);
}
