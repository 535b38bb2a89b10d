import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const css = readFileSync(
  join(dirname(fileURLToPath(import.meta.url)), 'BackendLoadingPage.module.css'),
  'utf8',
);

// Declarations by selector, for the flat rules of a small style module (no nesting beyond
// @keyframes, which is kept as one entry with its raw body).
function parseRules(source: string): Map<string, Record<string, string>> {
  const rules = new Map<string, Record<string, string>>();
  const text = source.replace(/\/\*[\s\S]*?\*\//g, '');
  const rule = /([^{}]+)\{((?:[^{}]|\{[^{}]*\})*)\}/g;
  for (const [, selectorList, body] of text.matchAll(rule)) {
    const selectors = selectorList.trim();
    if (selectors.startsWith('@')) {
      rules.set(selectors, { body: body.replace(/\s+/g, ' ').trim() });
      continue;
    }
    const declarations: Record<string, string> = {};
    for (const declaration of body.split(';')) {
      const colon = declaration.indexOf(':');
      if (colon < 0) continue;
      declarations[declaration.slice(0, colon).trim()] = declaration.slice(colon + 1).trim();
    }
    for (const selector of selectors.split(',')) {
      rules.set(selector.trim(), { ...rules.get(selector.trim()), ...declarations });
    }
  }
  return rules;
}

const rules = parseRules(css);

describe('BackendLoadingPage style module', () => {
  it.each([
    [
      '.page',
      {
        'min-height': '100vh',
        'box-sizing': 'border-box',
        padding: '16px 0',
        display: 'flex',
        'align-items': 'center',
        'justify-content': 'center',
      },
    ],
    ['.pageLight', { background: 'linear-gradient(135deg, #f5f7fa, #c3cfe2)' }],
    ['.pageDark', { background: 'linear-gradient(135deg, #0f0c29, #302b63, #24243e)' }],
    [
      '.card',
      {
        width: '400px',
        padding: '40px',
        'border-radius': '12px',
        'text-align': 'center',
        background: '#fff',
        'box-shadow': '0 4px 24px #0000001a',
        animation: 'fadeIn 0.6s ease-out',
      },
    ],
    ['.pageDark .card', { background: '#1f1f1f', 'box-shadow': '0 4px 24px #0006' }],
    ['.logo', { height: '72px', 'margin-bottom': '28px' }],
    ['.progressLabel', { color: '#333' }],
    ['.pageDark .progressLabel', { color: '#ffffffd9' }],
    ['.statusText', { color: '#333', 'font-size': '16px', 'font-weight': '500', margin: '16px 0 0' }],
    ['.pageDark .statusText', { color: '#ffffffd9' }],
    ['.failedText', { color: 'var(--velmor-error-color)' }],
    ['.pageDark .failedText', { color: 'var(--velmor-error-color)' }],
    ['.hint', { color: '#888', 'font-size': '13px', margin: '8px 0 24px' }],
    ['.pageDark .hint', { color: '#ffffff73' }],
    [
      '.details',
      {
        margin: '0 0 24px',
        padding: '12px',
        'border-radius': '8px',
        background: '#0000000a',
        'text-align': 'left',
      },
    ],
    ['.pageDark .details', { background: '#ffffff0f' }],
    ['.summary', { cursor: 'pointer', color: '#888', 'font-size': '12px', 'line-height': '1.5' }],
    ['.pageDark .summary', { color: '#ffffff73' }],
    [
      '.errorDetails',
      {
        'max-height': '96px',
        overflow: 'auto',
        margin: '8px 0 0',
        color: '#888',
        'font-size': '12px',
        'line-height': '1.5',
        'white-space': 'pre-wrap',
        'word-break': 'break-word',
      },
    ],
    ['.pageDark .errorDetails', { color: '#ffffff73' }],
    [
      '.retryButton',
      {
        height: '40px',
        padding: '0 32px',
        'border-radius': '8px',
        border: 'none',
        background: 'var(--velmor-brand-color)',
        color: '#fff',
        'font-size': '14px',
        'font-weight': '500',
        cursor: 'pointer',
      },
    ],
  ])('%s', (selector, declarations) => {
    expect(rules.get(selector)).toEqual(declarations);
  });

  it('fades the card in while it rises from 12px below', () => {
    expect(rules.get('@keyframes fadeIn')?.body).toBe(
      'from { opacity: 0; transform: translateY(12px); } to { opacity: 1; transform: translateY(0); }',
    );
  });

  it('tightens a card with open details in a window of 700px or less', () => {
    expect(parseRules(rules.get('@media (max-height: 700px)')?.body ?? '')).toEqual(
      new Map([
        ['.cardExpanded', { padding: '24px 40px' }],
        ['.cardExpanded .logo', { height: '48px', 'margin-bottom': '12px' }],
        ['.cardExpanded .statusText', { 'margin-top': '12px' }],
        ['.cardExpanded .hint', { 'margin-bottom': '16px' }],
        ['.cardExpanded .details', { 'margin-bottom': '16px' }],
      ]),
    );
  });

  it('lets the failure colour win over the themed status colour', () => {
    const order = [...rules.keys()];
    expect(order.indexOf('.pageDark .failedText')).toBeGreaterThan(order.indexOf('.pageDark .statusText'));
  });
});
