import { useCallback, useEffect, useRef, useState, type ReactElement, type ReactNode } from 'react';
import {
  consoleUrl,
  dropBackendBase,
  readStartupError,
  resolveBackendBase,
} from '../backend/backendBase';
import { invoke } from '../shell/bridge';
import { logToProgram } from '../shell/pageLog';
import { replaceLocation } from '../shell/navigation';
import BackendLoadingPage from './BackendLoadingPage';
import { isGateActive } from './gateActivation';
import type { GateStatus } from './gateStatus';

const pollIntervalMs = 1000;
const totalSec = 180;
const probeTimeoutMs = 2500;
const errorCheckIntervalMs = 3000;

export default function BackendGate({ children }: { children?: ReactNode }): ReactElement {
  const active = isGateActive();
  const [status, setStatus] = useState<GateStatus>('checking');
  const [elapsed, setElapsed] = useState(0);
  const [errorMessage, setErrorMessage] = useState('');
  const [readyUrl, setReadyUrl] = useState('');
  // Every wait, retry and unmount takes a new generation; continuations of an older one
  // see the change and stop without touching the state.
  const generation = useRef(0);
  const cancelHook = useRef<(() => void) | null>(null);

  const cancelWait = useCallback((): number => {
    generation.current += 1;
    cancelHook.current?.();
    cancelHook.current = null;
    return generation.current;
  }, []);

  const resetState = useCallback(() => {
    setStatus('checking');
    setElapsed(0);
    setErrorMessage('');
    setReadyUrl('');
  }, []);

  // Starts from the state as it is: the first wait from the initial state, a retry's from the
  // state the retry reset.
  const startWait = useCallback(() => {
    const g = cancelWait();
    const isCurrent = () => generation.current === g;
    let pollTimer: ReturnType<typeof setTimeout> | undefined;
    let probe: AbortController | null = null;
    cancelHook.current = () => {
      clearTimeout(pollTimer);
      probe?.abort();
    };
    const startedAt = Date.now();
    let lastErrorCheck: number | null = null;
    // The last probe failure told to the log: each new cause once, not every second.
    let lastProbeFailure = '';
    const probeFailed = (base: string, cause: string) => {
      if (cause === lastProbeFailure) return;
      lastProbeFailure = cause;
      logToProgram('warn', `[gate] probe of ${base}/api/version failed: ${cause}`);
    };

    const fail = (error: string) => {
      logToProgram('warn', `[gate] the card shows the startup error: ${error.split('\n')[0]}`);
      setErrorMessage(error);
      setStatus('error');
    };

    const attempt = async (): Promise<void> => {
      if (!isCurrent()) return;
      const base = await resolveBackendBase().catch(() => '');
      if (!isCurrent()) return;

      if (base) {
        const controller = new AbortController();
        probe = controller;
        const probeTimer = setTimeout(() => controller.abort(), probeTimeoutMs);
        try {
          const response = await fetch(`${base}/api/version`, {
            cache: 'no-store',
            signal: controller.signal,
          });
          if (isCurrent() && response.ok) {
            setReadyUrl(consoleUrl(base));
            setStatus('ready');
            return;
          }
          if (isCurrent()) probeFailed(base, `status ${response.status}`);
        } catch (error) {
          // Not up yet: refused, aborted or still starting; a CORS refusal looks the same.
          if (isCurrent()) {
            const aborted = controller.signal.aborted;
            probeFailed(base, aborted ? `no answer within ${probeTimeoutMs} ms` : String(error));
          }
        } finally {
          clearTimeout(probeTimer);
          if (probe === controller) probe = null;
        }
        if (!isCurrent()) return;
      }

      const now = Date.now();
      const seconds = Math.round((now - startedAt) / 1000);

      if (lastErrorCheck === null || now - lastErrorCheck >= errorCheckIntervalMs) {
        lastErrorCheck = now;
        const error = await readStartupError();
        if (!isCurrent()) return;
        if (error) {
          fail(error);
          return;
        }
      }

      setElapsed(seconds);

      if (seconds >= totalSec) {
        const error = await readStartupError();
        if (!isCurrent()) return;
        if (error) fail(error);
        else {
          logToProgram('warn', `[gate] the card shows the timeout after ${seconds} s`);
          setStatus('timeout');
        }
        return;
      }

      pollTimer = setTimeout(() => {
        pollTimer = undefined;
        void attempt();
      }, pollIntervalMs);
    };

    void attempt();
  }, [cancelWait]);

  const retry = useCallback(async () => {
    const g = cancelWait();
    resetState();
    dropBackendBase();
    try {
      await invoke('restart_backend');
    } catch {
      const error = await readStartupError();
      if (generation.current !== g) return;
      if (error) {
        logToProgram('warn', `[gate] the card shows the startup error: ${error.split('\n')[0]}`);
        setErrorMessage(error);
        setStatus('error');
      } else {
        logToProgram('warn', '[gate] the card shows the timeout: the relaunch failed');
        setStatus('timeout');
      }
      return;
    }
    if (generation.current === g) startWait();
  }, [cancelWait, resetState, startWait]);

  useEffect(() => {
    if (!active) return undefined;
    startWait();
    return () => {
      cancelWait();
    };
  }, [active, startWait, cancelWait]);

  useEffect(() => {
    if (active && status === 'ready' && readyUrl) replaceLocation(readyUrl);
  }, [active, status, readyUrl]);

  if (!active) return <>{children}</>;
  return (
    <BackendLoadingPage
      status={status}
      elapsed={elapsed}
      totalSec={totalSec}
      errorMessage={errorMessage}
      onRetry={() => void retry()}
    />
  );
}
