import { act } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

function isReactContainer(element: Element): boolean {
  return Object.keys(element).some((key) => key.startsWith('__reactContainer'));
}

describe('root render', () => {
  afterEach(() => {
    document.body.innerHTML = '';
    vi.resetModules();
  });

  it('takes over #root and leaves it empty outside the desktop shell', async () => {
    document.body.innerHTML = '<div id="root"></div>';
    const root = document.getElementById('root') as HTMLElement;

    await act(async () => {
      await import('./main');
    });

    expect(isReactContainer(root)).toBe(true);
    expect(root).toBeEmptyDOMElement();
    expect(document.body.children).toHaveLength(1);
  });

  it('does nothing when the document has no #root', async () => {
    document.body.innerHTML = '<div id="other"></div>';

    await act(async () => {
      await import('./main');
    });

    expect(isReactContainer(document.getElementById('other') as HTMLElement)).toBe(false);
  });
});
