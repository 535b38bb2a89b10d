import { beforeEach, describe, expect, it } from 'vitest';
import { deferred, installFakeShell } from '../test/fakeShell';
import { consoleUrl, dropBackendBase, readStartupError, resolveBackendBase } from './backendBase';

const notFound = () => {
  throw 'Command backend_port not found';
};

beforeEach(() => {
  dropBackendBase();
});

describe('resolveBackendBase', () => {
  it.each([
    ['a port', () => 43117, 'http://127.0.0.1:43117', 1],
    ['null', () => null, '', 2],
    ['port 0', () => 0, '', 2],
    ['a failure', notFound, '', 2],
  ])('after %s, asks again next time only when the base was empty', async (_name, answer, expected, asks) => {
    const shell = installFakeShell({ backend_port: answer });

    await expect(resolveBackendBase().catch(() => '')).resolves.toBe(expected);
    await resolveBackendBase().catch(() => '');

    expect(shell.callsOf('backend_port')).toHaveLength(asks);
  });

  it('shares one pending resolution between callers', async () => {
    const answer = deferred<number>();
    const shell = installFakeShell({ backend_port: () => answer.promise });

    const first = resolveBackendBase();
    const second = resolveBackendBase();
    answer.resolve(5000);

    await expect(Promise.all([first, second])).resolves.toEqual([
      'http://127.0.0.1:5000',
      'http://127.0.0.1:5000',
    ]);
    expect(shell.callsOf('backend_port')).toHaveLength(1);
  });

  it('asks again after the cached base is dropped', async () => {
    let port = 5000;
    installFakeShell({ backend_port: () => port });

    await resolveBackendBase();
    port = 5001;
    await expect(resolveBackendBase()).resolves.toBe('http://127.0.0.1:5000');
    dropBackendBase();
    await expect(resolveBackendBase()).resolves.toBe('http://127.0.0.1:5001');
  });

  it('is empty outside the desktop shell', async () => {
    await expect(resolveBackendBase()).resolves.toBe('');
  });
});

describe('readStartupError', () => {
  it.each([
    ['an error text', () => 'backend exited with status 1', 'backend exited with status 1'],
    ['null', () => null, ''],
    [
      'a failure',
      () => {
        throw 'Command backend_startup_error not allowed by ACL';
      },
      '',
    ],
  ])('reads %s', async (_name, answer, expected) => {
    installFakeShell({ backend_startup_error: answer });
    await expect(readStartupError()).resolves.toBe(expected);
  });

  it('is empty outside the desktop shell', async () => {
    await expect(readStartupError()).resolves.toBe('');
  });
});

describe('consoleUrl', () => {
  it.each([
    ['http://127.0.0.1:43117', 'http://127.0.0.1:43117/console'],
    ['http://127.0.0.1:43117/', 'http://127.0.0.1:43117/console'],
    ['http://127.0.0.1:43117///', 'http://127.0.0.1:43117/console'],
  ])('%s gives %s', (base, expected) => {
    expect(consoleUrl(base)).toBe(expected);
  });
});
