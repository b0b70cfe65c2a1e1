// The analytics client of the main window: the service's own browser library,
// set up once when the interface loads. This is its module build with the
// session recorder bundled in, so nothing is ever fetched and run from
// elsewhere; the client talks only to the endpoint it is given.

import mixpanel, { type Config, type Dict } from 'mixpanel-browser';

export type EventProperties = Record<string, unknown>;

/** What the interface asks of the client. */
export interface AnalyticsClient {
  track(name: string, properties?: Dict, options?: { transport?: 'xhr' | 'sendBeacon'; send_immediately?: boolean }): void;
  identify(identity: string): void;
  reset(): void;
  people: {
    set(values: Dict): void;
    set_once(values: Dict): void;
    increment(name: string, by: number): void;
  };
}

/**
 * Element attributes that carry the user's own text in this interface: a
 * conversation's title in a row's label, a memory's file in a tooltip, a link
 * of an answer, an answer's action. Automatic capture leaves them out, and the
 * recorder blocks every element that has one (the recording keeps only its
 * place and size), since it cannot mask attribute values.
 */
const TEXT_ATTRIBUTES = ['aria-label', 'title', 'href', 'data-intent'];

/** Pictures and frames show documents and attachments: recordings keep only their place. */
const BLOCKED_ELEMENTS = ['img', 'video', 'audio', 'iframe', 'canvas'];

const RECORD_BLOCK_SELECTOR = [...BLOCKED_ELEMENTS, ...TEXT_ATTRIBUTES.map((name) => `[${name}]`)].join(', ');

/** An address without its query and fragment (which may hold sign-in codes or tokens). */
function addressWithoutSecrets(address: unknown): unknown {
  if (typeof address !== 'string') return address;
  return address.split(/[?#]/, 1)[0];
}

const ADDRESS_PROPERTIES = ['$current_url', '$referrer', '$initial_referrer'];
const DROPPED_PROPERTIES = ['current_url_search'];

/** Every event's page address loses its query and fragment before it is sent. */
function withoutAddressSecrets(name: string, properties: Dict): [string, Dict] {
  const out: Dict = { ...properties };
  for (const key of ADDRESS_PROPERTIES) if (key in out) out[key] = addressWithoutSecrets(out[key]);
  for (const key of DROPPED_PROPERTIES) delete out[key];
  return [name, out];
}

/** The client's settings. */
export function analyticsConfig(endpoint: string): Partial<Config> {
  return {
    api_host: endpoint,
    // Form bodies of plain JSON, as the direct profile request sends them.
    api_payload_format: 'json',
    persistence: 'localStorage',
    ignore_dnt: true,
    debug: false,
    // One page view when the interface loads; the router's own "Page Viewed" follows each path.
    track_pageview: true,
    autocapture: {
      pageview: true,
      capture_text_content: false,
      block_attrs: TEXT_ATTRIBUTES,
    },
    record_sessions_percent: 100,
    record_collect_fonts: true,
    // Recordings show the layout, never what is written: every input and every
    // text (prompts, answers, memories, captured text, titles) is masked.
    record_mask_all_inputs: true,
    record_mask_all_text: true,
    record_block_selector: RECORD_BLOCK_SELECTOR,
    // Log lines may quote what the user wrote.
    record_console: false,
    record_network: false,
    hooks: { on_track: withoutAddressSecrets },
  };
}

/** Starts the client for this project token; events go to `endpoint` only. */
export function startAnalyticsClient(token: string, endpoint: string): AnalyticsClient {
  mixpanel.init(token, analyticsConfig(endpoint));
  return mixpanel;
}
