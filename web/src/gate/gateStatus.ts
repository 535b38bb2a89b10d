export type GateStatus = 'checking' | 'ready' | 'timeout' | 'error';

export function isFailure(status: GateStatus): boolean {
  return status === 'timeout' || status === 'error';
}
