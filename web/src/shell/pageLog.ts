// The page's own lines for the program's log: a failed probe, the card's failure states.
// The desktop shell takes them through a script message handler that only the embedded
// page may write to; anywhere else there is no such handler and nothing happens.

export type PageLogLevel = 'info' | 'warn' | 'error';

interface MessageHandler {
  postMessage(message: string): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  }
}

const handlerName = 'velmorLog';

export function logToProgram(level: PageLogLevel, text: string): void {
  if (typeof window === 'undefined') return;
  const handler = window.webkit?.messageHandlers?.[handlerName];
  if (!handler) return;
  try {
    handler.postMessage(JSON.stringify({ kind: 'page', level, text }));
  } catch {
    // The log is a courtesy: the gate goes on whatever happens here.
  }
}
