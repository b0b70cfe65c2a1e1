/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_KESTRIN_API_URL?: string;
  readonly VITE_KESTRIN_API_PRODUCTION?: string;
  readonly VITE_KESTRIN_HOSTED_AUTH_URL?: string;
  readonly VITE_KESTRIN_HOSTED_AUTH_KEY?: string;
  readonly VITE_KESTRIN_ANALYTICS_URL?: string;
  readonly VITE_KESTRIN_ANALYTICS_TOKEN?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
