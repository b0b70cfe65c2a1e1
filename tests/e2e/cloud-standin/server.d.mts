// Types of the stand-in's JavaScript API, for TypeScript tests.

export interface StandinRequest {
  seq: number;
  time: string;
  method: string;
  path: string;
  query: Record<string, string>;
  headers: { 'content-type'?: string; authorization?: string };
  body: unknown;
  status: number;
}

export interface StandinFault {
  method?: string;
  /** Exact path, or a prefix ending in "*". */
  path: string;
  status?: number;
  json?: unknown;
  text?: string;
  headers?: Record<string, string>;
  delayMs?: number;
  drop?: boolean;
  times?: number;
}

export interface StandinUser {
  email: string;
  password: string;
  fullName?: string;
  confirmed?: boolean;
  id?: string;
}

export interface StandinConfig {
  tokenLifetimeSeconds: number;
  expiresIn: number | null;
  authShape: 'flat' | 'wrapped';
  omitRefreshToken: boolean;
  otpCode: string;
  models: unknown;
  defaultModelId: string | null;
  /** Whom the hosted service's provider sign-in signs in (the first user when unset). */
  oauthEmail?: string;
  /** When set, hosted-auth calls must carry this apikey. */
  hostedAuthKey?: string;
}

export interface StandinScript {
  config?: Partial<StandinConfig>;
  faults?: StandinFault[];
  users?: StandinUser[];
  chats?: Record<string, { id?: string; title?: string; messages?: { role: string; content: string }[] }[]>;
}

export interface AnalyticsRecord {
  kind: 'track' | 'engage' | 'record';
  record: Record<string, any>;
}

export interface TrackedEvent {
  event: string;
  properties: Record<string, any>;
}

export interface RecordingBatch {
  /** The batch's details from the query (replay_id, seq, distinct_id, format, …). */
  params: Record<string, string>;
  /** The recorder's events, decompressed. */
  events: Record<string, any>[];
}

export interface StandinRoute {
  method: string;
  path: string | RegExp;
  handle(context: Record<string, any>): unknown;
}

export interface CloudStandin {
  url: string;
  port: number;
  requests(): StandinRequest[];
  analytics(): AnalyticsRecord[];
  events(): TrackedEvent[];
  recordings(): RecordingBatch[];
  mail(): { to: string; kind: string; link: string }[];
  script(patch: StandinScript): void;
  reset(): void;
  addRoutes(routes: StandinRoute[]): void;
  issueTokens(email: string): { access_token: string; refresh_token: string; user: { id: string; email: string } };
  close(): Promise<void>;
}

export const DEFAULT_USER: Readonly<StandinUser>;

export function startCloudStandin(options?: {
  port?: number;
  host?: string;
  users?: StandinUser[];
  routes?: StandinRoute[];
  quiet?: boolean;
}): Promise<CloudStandin>;
