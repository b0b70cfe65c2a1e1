// The update card at the top right of every page: a new version to download,
// the download's progress, the restart it asks for, or what went wrong.

import { useEffect, useState } from 'react';
import { settings } from '../../config/settings';
import { useUpdater } from './useUpdater';
import { trackEvent } from '../../services/analytics/telemetry';
import { useNotificationPrefs } from '../settings';
import { formatSize } from './updateStore';
import { AlertIcon, DownloadIcon, SpinnerIcon, XIcon } from '../../ui/icons';
import { openOutside } from '../../lib/openLink';
import { Dialog, DialogTitle } from '../../ui/Dialog';

/** The maker's download page for a build that cannot update itself. */
export function downloadPageUrl(platformText: string = navigator.platform, server: string = settings.updateServerUrl): string {
  const platform = platformText.toLowerCase();
  let file = settings.linuxDownloadFile;
  if (platform.includes('win')) file = 'Kestrin-latest-setup.exe';
  else if (platform.includes('mac')) file = 'Kestrin-latest.dmg';
  return `${server.replace(/\/+$/, '')}/downloads/latest/${file}`;
}

const CARD = 'w-80 rounded-xl border bg-card p-4 text-card-foreground shadow-lg';
const BUTTON = 'inline-flex h-8 items-center justify-center gap-1.5 rounded-md px-3 text-sm font-medium';

export function UpdateNotification() {
  const { state, updateInfo, progress, error, supportsAutoUpdate, checkForUpdate, downloadAndInstall, restart } = useUpdater();
  const notify = useNotificationPrefs((prefs) => prefs.updates);
  const [dismissed, setDismissed] = useState(false);
  const version = updateInfo?.version ?? '';

  const availableShown = state === 'available' && notify && !dismissed && updateInfo !== null;
  useEffect(() => {
    if (availableShown) trackEvent('Update Available Shown', { version, supports_auto_update: supportsAutoUpdate });
  }, [availableShown, version, supportsAutoUpdate]);
  useEffect(() => {
    if (state === 'error') trackEvent('Update Error Shown', { version, error_message: error || 'Unknown error' });
    // Only the change into the error state counts.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [state]);

  if (state === 'idle' || state === 'checking' || state === 'installing') return null;
  if (state === 'available' && (!notify || dismissed)) return null;
  // "Restart Later" puts the restart prompt away for this run of the program:
  // it must not keep covering the page the user wants to go on using.
  if (state === 'ready' && dismissed) return null;

  const dismiss = () => {
    trackEvent('Update Notification Dismissed', { version });
    setDismissed(true);
  };
  const openDownloadPage = (event: { preventDefault(): void }) => {
    event.preventDefault();
    void openOutside(downloadPageUrl());
  };

  let content = null;
  if (state === 'available' && updateInfo) {
    content = (
      <div role="status" aria-label="Update available" className={`${CARD} border-border`}>
        <div className="flex items-start justify-between gap-2">
          <p className="text-sm font-semibold">Update Available — v{updateInfo.version}</p>
          <button type="button" aria-label="Dismiss update notification" onClick={dismiss} className="text-muted-foreground hover:text-foreground">
            <XIcon />
          </button>
        </div>
        {updateInfo.releaseNotes ? <p className="mt-1 line-clamp-3 text-xs text-muted-foreground">{updateInfo.releaseNotes}</p> : null}
        <div className="mt-3 flex gap-2">
          {supportsAutoUpdate ? (
            <button
              type="button"
              className={`${BUTTON} bg-primary text-primary-foreground hover:bg-primary/90`}
              onClick={() => {
                trackEvent('Update Download Started', { version });
                setDismissed(false);
                void downloadAndInstall();
              }}
            >
              <DownloadIcon />
              Download
            </button>
          ) : (
            <a
              href={downloadPageUrl()}
              className={`${BUTTON} bg-primary text-primary-foreground hover:bg-primary/90`}
              onClick={(event) => {
                trackEvent('Update Download Manual', { version });
                openDownloadPage(event);
              }}
            >
              Download from website
            </a>
          )}
          <button type="button" className={`${BUTTON} border border-border hover:bg-accent`} onClick={dismiss}>
            Later
          </button>
        </div>
      </div>
    );
  } else if (state === 'downloading') {
    const percentage = progress?.percentage ?? 0;
    content = (
      <div role="status" aria-label="Downloading update" className={`${CARD} border-border`}>
        <p className="flex items-center gap-2 text-sm font-medium">
          <SpinnerIcon />
          Downloading update…
        </p>
        <div className="mt-3 h-2 overflow-hidden rounded-full bg-muted">
          <div
            role="progressbar"
            aria-label="Download progress"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={Math.round(percentage)}
            className="h-full bg-primary"
            style={{ width: `${Math.min(100, Math.max(0, percentage))}%` }}
          />
        </div>
        <div className="mt-2 flex justify-between text-xs text-muted-foreground">
          <span>{Math.round(percentage)}%</span>
          {progress ? (
            <span>
              {formatSize(progress.downloaded)} / {formatSize(progress.total)}
              {progress.speed > 0 ? ` · ${formatSize(progress.speed)}/s` : ''}
            </span>
          ) : null}
        </div>
      </div>
    );
  } else if (state === 'ready') {
    const restartLater = () => {
      trackEvent('Update Ready Restart Later', { version });
      setDismissed(true);
    };
    // Escape and a press outside mean "Restart Later" too.
    return (
      <Dialog
        title="Update Ready"
        titleInside
        onClose={restartLater}
        overlayClassName="fixed inset-0 z-50 bg-black/40"
        className="fixed left-1/2 top-1/2 z-50 w-96 max-w-[calc(100%-2rem)] -translate-x-1/2 -translate-y-1/2 rounded-xl border border-border bg-card p-6 shadow-xl"
      >
        <DialogTitle className="text-lg font-semibold">Update Ready</DialogTitle>
        <p className="mt-2 text-sm text-muted-foreground">A new version has been downloaded and is ready to install. Restart the application to apply the update.</p>
        <div className="mt-5 flex justify-end gap-2">
          <button type="button" className={`${BUTTON} border border-border hover:bg-accent`} onClick={restartLater}>
            Restart Later
          </button>
          <button
            type="button"
            className={`${BUTTON} bg-primary text-primary-foreground hover:bg-primary/90`}
            onClick={() => {
              trackEvent('Update Ready Restart Now', { version });
              void restart();
            }}
          >
            Restart Now
          </button>
        </div>
      </Dialog>
    );
  } else if (state === 'error') {
    content = (
      <div role="alert" className={`${CARD} border-destructive/50`}>
        <p className="flex items-center gap-2 text-sm font-semibold text-destructive">
          <AlertIcon />
          Update failed
        </p>
        <p className="mt-1 line-clamp-2 text-xs text-muted-foreground">{error || 'An unknown error occurred.'}</p>
        <div className="mt-3 flex gap-2">
          <button
            type="button"
            className={`${BUTTON} bg-primary text-primary-foreground hover:bg-primary/90`}
            onClick={() => {
              trackEvent('Update Error Retry');
              setDismissed(false);
              void checkForUpdate(false);
            }}
          >
            Retry
          </button>
          <a
            href={downloadPageUrl()}
            className={`${BUTTON} border border-border hover:bg-accent`}
            onClick={(event) => {
              trackEvent('Update Error Manual Download');
              openDownloadPage(event);
            }}
          >
            Download manually
          </a>
        </div>
      </div>
    );
  }

  return <div className="pointer-events-auto">{content}</div>;
}
