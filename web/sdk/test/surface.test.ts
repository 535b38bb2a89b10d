import { describe, expect, it } from 'vitest';
import surface from '../surface.json';
import { allListed, programCommands, programEvents, runtimeOperations } from '../src/names';

describe('the names match surface.json, which the program holds to its access table', () => {
  it.each([
    ['commands', [...programCommands], surface.commands],
    ['operations', [...runtimeOperations], surface.operations],
    ['events', [...programEvents], surface.events],
  ])('%s', (_what, listed, surfaced) => {
    expect([...listed].sort()).toEqual([...surfaced].sort());
    expect(new Set(listed).size).toBe(listed.length);
  });

  it('lists every key of the types', () => {
    expect(allListed).toEqual([true, true, true]);
  });
});
