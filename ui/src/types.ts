// Records the back end sends and receives, with its snake_case keys, one module per area under
// types/. The page reads them as plain JSON objects and never turns them into classes.
export type * from './types/agents.ts';
export type * from './types/app.ts';
export type * from './types/calendar.ts';
export type * from './types/capture.ts';
export type * from './types/models.ts';
export type * from './types/settings.ts';
export type * from './types/storage.ts';
export type * from './types/transcript.ts';
