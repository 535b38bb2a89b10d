import { describe, expect, it } from 'vitest';
import { isConsoleLocation } from './gateActivation';

describe('isConsoleLocation', () => {
  it.each([
    ['http://127.0.0.1:8000/console', true],
    ['http://localhost:1/console/', true],
    ['http://127.0.0.1:8000/console/agents', true],
    ['http://127.0.0.1:8000/consoles', false],
    ['http://127.0.0.1:8000/', false],
    ['https://127.0.0.1:8000/console', false],
    ['http://127.0.0.2:8000/console', false],
    ['http://example.com/console', false],
    ['velmor://app/console', false],
  ])('%s: %s', (url, expected) => {
    expect(isConsoleLocation(new URL(url))).toBe(expected);
  });
});
