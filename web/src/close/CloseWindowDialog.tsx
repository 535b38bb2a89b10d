import { lazy, Suspense, useEffect, useState, type ReactElement } from 'react';
import i18n from '../i18n';
import { invoke, isDesktopShell, listen } from '../shell/bridge';
import {
  closeActionCommand,
  readRememberedAction,
  rememberAction,
  type CloseAction,
} from './closeAction';

// The dialog's components and styles are loaded with the first close request that shows
// it: until then the page does not hold them.
const CloseDialogView = lazy(() => import('./CloseDialogView'));

// Subscribes now; the returned function removes the subscription, also one that only
// completes after it was called.
function subscribe(event: string, handler: () => void, failure: string): () => void {
  let disposed = false;
  let unlisten: (() => Promise<void>) | null = null;
  const remove = (fn: () => Promise<void>) => void fn().catch(() => {});
  listen(event, () => handler()).then(
    (fn) => {
      if (disposed) remove(fn);
      else unlisten = fn;
    },
    (error: unknown) => console.error(failure, error),
  );
  return () => {
    disposed = true;
    if (unlisten) remove(unlisten);
    unlisten = null;
  };
}

// Resolves once the changes made so far are on screen: the second animation frame from now
// starts after the first one was painted. A page that gets no frames (a hidden window) waits
// no longer than paintWaitMs.
const paintWaitMs = 200;

function nextPaint(): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, paintWaitMs);
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        clearTimeout(timer);
        resolve();
      }),
    );
  });
}

function sendTrayLabels(language: string): void {
  const t = i18n.getFixedT(language);
  invoke('set_tray_labels', {
    showWindow: t('desktop.closeWindow.showWindow', 'Show Window'),
    quit: t('desktop.closeWindow.quitApp', 'Quit App'),
  }).catch((error: unknown) => console.error('Failed to update tray labels:', error));
}

export default function CloseWindowDialog(): ReactElement | null {
  const inShell = isDesktopShell();
  const [open, setOpen] = useState(false);
  const [shown, setShown] = useState(false);
  const [remember, setRemember] = useState(false);
  const [pendingAction, setPendingAction] = useState<CloseAction | null>(null);
  const [quitting, setQuitting] = useState(false);

  useEffect(() => {
    if (!inShell) return undefined;

    const onCloseRequested = () => {
      // The native side hides the window unless this arrives within 1.5 s.
      invoke('ack_close').catch((error: unknown) =>
        console.error('Failed to ack close request:', error),
      );
      const remembered = readRememberedAction();
      if (remembered) {
        invoke(closeActionCommand[remembered]).catch((error: unknown) =>
          console.error('Failed to run remembered close action:', error),
        );
        return;
      }
      setRemember(false);
      setShown(true);
      setOpen(true);
    };
    const onShutdownStarted = () => {
      setQuitting(true);
      setShown(true);
      setOpen(true);
    };
    const onLanguageChanged = (language: string) => sendTrayLabels(language);

    const unsubscribes = [
      subscribe('velmor-close-requested', onCloseRequested, 'Failed to listen for close requests:'),
      subscribe(
        'velmor-shutdown-started',
        onShutdownStarted,
        'Failed to listen for shutdown status:',
      ),
    ];
    sendTrayLabels(i18n.resolvedLanguage || i18n.language || 'en');
    i18n.on('languageChanged', onLanguageChanged);
    return () => {
      unsubscribes.forEach((unsubscribe) => unsubscribe());
      i18n.off('languageChanged', onLanguageChanged);
    };
  }, [inShell]);

  if (!inShell) return null;

  const choose = async (action: CloseAction) => {
    setPendingAction(action);
    if (action === 'quit') setQuitting(true);
    if (remember) rememberAction(action);
    const minimize = action === 'minimize-to-tray';
    if (minimize) {
      // The window hides as the command runs, and what the webview painted last is what the
      // next "Show Window" shows first: the dialog goes, and is painted away, before that.
      setOpen(false);
      await nextPaint();
    }
    try {
      await invoke(closeActionCommand[action]);
      // After a quit the dialog stays in its quitting state until the process ends.
      if (minimize) setOpen(false);
    } catch (error) {
      setQuitting(false);
      // Still here: the user chooses again.
      if (minimize) setOpen(true);
      console.error('Failed to run close action:', error);
    } finally {
      setPendingAction(null);
    }
  };

  // Mounted from the first opening on and kept: its code is loaded once, when it is first needed.
  if (!shown) return null;

  return (
    <Suspense fallback={null}>
      <CloseDialogView
        open={open}
        quitting={quitting}
        remember={remember}
        pendingAction={pendingAction}
        onRememberChange={setRemember}
        onChoose={(action) => void choose(action)}
      />
    </Suspense>
  );
}
