import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const publicDir = join(dirname(fileURLToPath(import.meta.url)), '..', 'public');

function read(name: string): Buffer {
  return readFileSync(join(publicDir, name));
}

function pngHeader(name: string) {
  const data = read(name);
  return {
    signature: data.subarray(0, 8).toString('hex'),
    width: data.readUInt32BE(16),
    height: data.readUInt32BE(20),
    bitDepth: data[24],
    colourType: data[25],
  };
}

function svgSize(name: string) {
  const doc = new DOMParser().parseFromString(read(name).toString('utf8'), 'image/svg+xml');
  const svg = doc.documentElement;
  return {
    width: svg.getAttribute('width'),
    height: svg.getAttribute('height'),
    viewBox: svg.getAttribute('viewBox'),
  };
}

describe('public images', () => {
  it.each([
    ['velmor.png', 288, 288],
    ['velmorBack.png', 960, 146],
  ])('%s is an 8-bit RGBA png of %ix%i', (name, width, height) => {
    expect(pngHeader(name)).toEqual({
      signature: '89504e470d0a1a0a',
      width,
      height,
      bitDepth: 8,
      colourType: 6,
    });
  });

  it.each([
    ['logo-light.svg', '771', '132'],
    ['logo-dark.svg', '771', '132'],
    ['online.svg', '176', '236'],
  ])('%s is an svg of %sx%s', (name, width, height) => {
    expect(svgSize(name)).toEqual({ width, height, viewBox: `0 0 ${width} ${height}` });
  });

  it('serves one word mark for both themes', () => {
    expect(read('logo-dark.svg').equals(read('logo-light.svg'))).toBe(true);
  });

  it('draws the word mark without relying on fonts', () => {
    expect(read('logo-light.svg').toString('utf8')).not.toMatch(/<text|font-family/);
  });
});
