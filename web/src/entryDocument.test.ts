import { describe, expect, it } from 'vitest';
import entryHtml from '../index.html?raw';

const doc = new DOMParser().parseFromString(entryHtml, 'text/html');

describe('entry document', () => {
  it('declares language, character set, viewport and title', () => {
    expect(doc.documentElement.lang).toBe('en');
    expect(doc.characterSet).toBe('UTF-8');
    expect(doc.querySelector('meta[charset]')?.getAttribute('charset')).toBe('UTF-8');
    expect(doc.querySelector('meta[name="viewport"]')?.getAttribute('content')).toBe(
      'width=device-width, initial-scale=1.0, viewport-fit=cover',
    );
    expect(doc.title).toBe('Velmor Desktop');
  });

  it('uses the page icon as its only icon', () => {
    const icons = doc.querySelectorAll('link[rel="icon"]');
    expect(icons).toHaveLength(1);
    expect(icons[0].getAttribute('href')).toBe('/online.svg');
    expect(icons[0].getAttribute('type')).toBe('image/svg+xml');
  });

  it('loads one module script from the head', () => {
    const scripts = doc.querySelectorAll('script');
    expect(scripts).toHaveLength(1);
    expect(scripts[0].type).toBe('module');
    expect(scripts[0].parentElement).toBe(doc.head);
  });

  it('has a body holding only an empty #root', () => {
    expect(doc.body.children).toHaveLength(1);
    const root = doc.body.firstElementChild as HTMLElement;
    expect(root.id).toBe('root');
    expect(root.childNodes).toHaveLength(0);
  });
});
