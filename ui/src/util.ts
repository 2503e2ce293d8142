// The small shared functions, one import point for their modules under util/: escaping, day
// keys and midnights, the wall clock of a day, instants, local storage, addresses and paths,
// the level meter, an input event dropped.
export * from './util/clock.ts';
export * from './util/escape.ts';
export * from './util/events.ts';
export * from './util/instant.ts';
export * from './util/links.ts';
export * from './util/meter.ts';
export * from './util/storage.ts';
export * from './util/time.ts';
