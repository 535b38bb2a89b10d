// The error strings of the bridge (docs/page-api.md, "Errors of the bridge"). Commands
// reject with a plain string; these name the shapes the bridge itself produces.

export type NotAllowedError = `Command ${string} not allowed by ACL`;
export type NotFoundError = `Command ${string} not found`;
export type NotSupportedError = 'not supported on this platform';
export type InvalidArgsError = `invalid args \`${string}\` for command \`${string}\`: ${string}`;
export type UnreadableBodyError = `Command ${string} refused: the request body could not be read: ${string}`;
export type NoAnswerError = `Command ${string} ended without an answer`;
export type BridgeError =
  | NotAllowedError
  | NotFoundError
  | NotSupportedError
  | InvalidArgsError
  | UnreadableBodyError
  | NoAnswerError;

/** The reasons an `invalid args` error gives for the arguments as a whole or one key. */
export const invalidArgsReasons = [
  'the arguments are not a JSON object',
  'the arguments are larger than 16 MiB',
  'the arguments are nested deeper than 128 levels',
  'the arguments hold a number out of range',
] as const;

export type BridgeErrorKind =
  | 'not-allowed'
  | 'not-found'
  | 'not-supported'
  | 'invalid-args'
  | 'unreadable-body'
  | 'no-answer';

/** Which of the bridge's own errors a rejection is, or null for a command's own text. */
export function bridgeErrorKind(error: unknown): BridgeErrorKind | null {
  if (typeof error !== 'string') return null;
  if (error === 'not supported on this platform') return 'not-supported';
  if (/^Command .* not allowed by ACL$/s.test(error)) return 'not-allowed';
  if (/^Command .* not found$/s.test(error)) return 'not-found';
  if (/^Command .* refused: the request body could not be read: /s.test(error)) return 'unreadable-body';
  if (/^Command .* ended without an answer$/s.test(error)) return 'no-answer';
  if (/^invalid args `[^`]*` for command `[^`]*`: /s.test(error)) return 'invalid-args';
  return null;
}

/** What the typed layer rejects with outside the desktop shell (and without a mock). */
export const shellUnavailable = 'desktop shell not available';
