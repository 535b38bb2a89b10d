export type CloseAction = 'minimize-to-tray' | 'quit';

export const closeActionCommand: Record<CloseAction, 'minimize_to_tray' | 'quit_app'> = {
  'minimize-to-tray': 'minimize_to_tray',
  quit: 'quit_app',
};

const storageKey = 'velmor.closeWindowAction';

// Only the two exact action strings count as a remembered choice.
export function readRememberedAction(): CloseAction | null {
  try {
    const value = window.localStorage.getItem(storageKey);
    return value === 'minimize-to-tray' || value === 'quit' ? value : null;
  } catch {
    return null;
  }
}

export function rememberAction(action: CloseAction): void {
  try {
    window.localStorage.setItem(storageKey, action);
  } catch {
    // Without storage the dialog simply asks again next time.
  }
}
