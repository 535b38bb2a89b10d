// A small console written against the package, as a console developer would write one: it
// shows the backend's port, opens a link, keeps its tray labels, and answers the close
// request by hiding to the tray. Its tests run it in a plain DOM against the mock shell.
import { bridgeErrorKind, invoke, isDesktopShell, listen } from '@velmor/desktop-shell';

export async function startConsole(root: HTMLElement): Promise<() => Promise<void>> {
  root.innerHTML = `<p>Port: <span data-id="port">?</span></p>
    <button data-id="docs">Open the docs</button>
    <p data-id="status"></p>`;
  const status = root.querySelector('[data-id="status"]') as HTMLElement;
  if (!isDesktopShell()) {
    status.textContent = 'not inside Velmor Desktop';
    return async () => {};
  }
  const port = await invoke('backend_port');
  (root.querySelector('[data-id="port"]') as HTMLElement).textContent = port === null ? 'unknown' : String(port);
  await invoke('set_tray_labels', { showWindow: 'Show Console', quit: 'Quit Console' });

  (root.querySelector('[data-id="docs"]') as HTMLButtonElement).addEventListener('click', () => {
    invoke('open_external_link', { url: 'https://velmor.app/docs' }).catch((error: unknown) => {
      status.textContent = bridgeErrorKind(error) ?? String(error);
    });
  });

  const unlistenClose = await listen('velmor-close-requested', async () => {
    await invoke('ack_close');
    await invoke('minimize_to_tray');
  });
  const unlistenShutdown = await listen('velmor-shutdown-started', (event) => {
    status.textContent = `shutting down (${String(event.payload)})`;
  });
  return async () => {
    await unlistenClose();
    await unlistenShutdown();
  };
}
