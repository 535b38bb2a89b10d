export type * from './commands';
export * from './errors';
export * from './names';
export * from './shell';
export * from './mock';
