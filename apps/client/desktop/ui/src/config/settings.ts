// Settings of the build. Each can be changed when the interface is built
// (VITE_KESTRIN_* in the environment of `npm run build`); the defaults are
// names under .example, so a build nobody configured reaches no real host.

function setting(value: string | undefined, fallback: string): string {
  return value === undefined ? fallback : value;
}

export const settings = {
  /** The cloud service API endpoint. */
  apiUrl: setting(import.meta.env.VITE_KESTRIN_API_URL, 'https://api.kestrin.example'),
  /** Production builds refuse a plain-HTTP service endpoint. */
  apiIsProduction: setting(import.meta.env.VITE_KESTRIN_API_PRODUCTION, 'true') !== 'false',
  /** The hosted authentication service (provider sign-in and sign-in links). */
  hostedAuthUrl: setting(import.meta.env.VITE_KESTRIN_HOSTED_AUTH_URL, 'https://auth.kestrin.example'),
  /** Its public anonymous key, supplied with the build. */
  hostedAuthKey: setting(import.meta.env.VITE_KESTRIN_HOSTED_AUTH_KEY, ''),
  /** The usage-analytics service; events go to this address only. */
  analyticsUrl: setting(import.meta.env.VITE_KESTRIN_ANALYTICS_URL, 'https://analytics.kestrin.example'),
  /** The analytics project token, supplied with the build; without one the interface sends no usage data. */
  analyticsToken: setting(import.meta.env.VITE_KESTRIN_ANALYTICS_TOKEN, ''),
  /** Where "Help & Support" writes to. */
  supportEmail: setting(import.meta.env.VITE_KESTRIN_SUPPORT_EMAIL, 'support@kestrin.example'),
  /** The update server; builds that cannot update themselves send the user to its download page. */
  updateServerUrl: setting(import.meta.env.VITE_KESTRIN_UPDATE_SERVER_URL, 'https://updates.kestrin.example'),
  /** The download page's file for Linux builds. */
  linuxDownloadFile: setting(import.meta.env.VITE_KESTRIN_LINUX_DOWNLOAD_FILE, 'Kestrin-latest-linux-x86_64.tar.gz'),
} as const;
