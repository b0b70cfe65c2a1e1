import { SpinnerIcon, LockGlyph, RefreshGlyph, ShieldGlyph } from '../../../ui/icons';
import { isAllowed, useApplications, type Application } from '../useApplications';
import { trackEvent } from '../../../services/analytics/telemetry';
import { Switch } from '../../../ui/controls';

export function AppIcon({ app, fallback }: { app: Pick<Application, 'iconData'>; fallback: React.ReactNode }) {
  return app.iconData ? <img src={`data:image/png;base64,${app.iconData}`} alt="" className="h-6 w-6 rounded" /> : <>{fallback}</>;
}

export function PrivacySection() {
  const { applications, isLoading, error, setStatus, setBulkStatus, refresh } = useApplications();
  const editable = applications.filter((app) => !app.permanentlyBlocked);
  // On when nothing editable is left allowed: every editable application is blocked.
  const allUnselected = editable.length > 0 && editable.every((app) => !isAllowed(app));

  if (applications.length === 0) {
    if (isLoading)
      return (
        <div className="flex items-center gap-2 py-8 text-sm text-muted-foreground">
          <SpinnerIcon /> Loading applications…
        </div>
      );
    if (error)
      return (
        <div className="py-8 text-sm">
          <p className="text-destructive">{error}</p>
          <button type="button" onClick={() => void refresh()} className="mt-2 rounded-md border border-border px-3 py-1.5 hover:bg-accent">
            Retry
          </button>
        </div>
      );
    return (
      <div className="py-8 text-center">
        <h3 className="text-sm font-medium">No Applications Found</h3>
        <p className="text-sm text-muted-foreground">Applications will appear here once they are discovered by the system.</p>
      </div>
    );
  }

  const toggle = async (app: Application) => {
    const next = isAllowed(app) ? 'blacklisted' : 'whitelisted';
    try {
      await setStatus(app.bundleId, next);
      trackEvent('App Access Toggled', { app_name: app.name, bundle_id: app.bundleId, new_status: next });
    } catch {
      /* shown as the hook's error */
    }
  };

  const toggleAll = async (on: boolean) => {
    await setBulkStatus(on ? 'blacklisted' : 'whitelisted');
    trackEvent('App Access Bulk Toggle', { new_state: on, app_count: editable.length });
  };

  return (
    <div className="py-2">
      <div className="flex items-center justify-between gap-4 pb-3">
        <span className="text-sm text-muted-foreground">
          {applications.length} {applications.length === 1 ? 'application' : 'applications'} found
        </span>
        <div className="flex items-center gap-3">
          {editable.length > 0 && (
            <label className="flex items-center gap-2 text-sm">
              <span>Unselect All</span>
              {/* On means every application is unselected: the switch is named by that state, not by the act. */}
              <Switch label="All applications unselected" checked={allUnselected} disabled={isLoading} onChange={(on) => void toggleAll(on)} />
            </label>
          )}
          <button
            type="button"
            onClick={() => {
              trackEvent('App List Refreshed');
              void refresh();
            }}
            className="inline-flex items-center gap-1 rounded-md border border-border px-3 py-1.5 text-sm hover:bg-accent"
          >
            {isLoading ? <SpinnerIcon /> : <RefreshGlyph size={14} />}
            Refresh
          </button>
        </div>
      </div>
      {error && (
        <p role="alert" className="pb-2 text-sm text-destructive">
          {error}
        </p>
      )}
      <ul className="divide-y divide-border rounded-lg border border-border">
        {applications.map((app) => (
          <li key={app.id || app.bundleId} data-testid="app-row" className="flex items-center gap-3 px-3 py-2">
            <AppIcon app={app} fallback={<ShieldGlyph size={20} className="text-muted-foreground" />} />
            <span className="flex-1 text-sm">{app.name}</span>
            {app.permanentlyBlocked && (
              <span className="flex items-center gap-1 text-xs text-muted-foreground">
                <LockGlyph size={12} /> Permanently blocked
              </span>
            )}
            <Switch
              label={`${app.name} access`}
              checked={isAllowed(app)}
              disabled={app.permanentlyBlocked}
              title={app.permanentlyBlocked ? 'This app is always blocked for privacy' : undefined}
              onChange={() => void toggle(app)}
            />
          </li>
        ))}
      </ul>
    </div>
  );
}
