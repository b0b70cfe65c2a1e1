// The first-run walkthrough: five steps over every page of the main window.

import { useEffect, useRef, useState, type ReactNode } from 'react';
import { SpinnerIcon, AlertGlyph, CheckGlyph, ChatGlyph, ChevronGlyph, GearGlyph, LockGlyph, MicGlyph, PlayGlyph, PlusGlyph, ShieldGlyph, SparklesGlyph } from '../../ui/icons';
import { detectPlatform, invoke, isDesktop, listen, openExternal, type Platform } from '../../bridge/native';
import { isAllowed, useApplications } from '../settings';
import { trackEvent } from '../../services/analytics/telemetry';
import { Switch } from '../../ui/controls';
import { Dialog } from '../../ui/Dialog';
import { WALKTHROUGH_KEY, writeFlag } from './status';

export const STEP_NAMES = ['productivity', 'privacy', 'permissions', 'control', 'widget'] as const;

type PermissionKey = 'accessibility' | 'screenRecording';
export type Permissions = Record<PermissionKey, boolean> & {
  /** What the desktop program says of this session; on Linux, its sentence about window pictures names what to do. */
  session?: { pictures?: string };
};

export interface PermissionItem {
  key: PermissionKey;
  name: string;
  why: string;
  path: string;
  opens?: string;
  /** Missing it does not keep the user from going on. */
  optional?: boolean;
}

export function permissionItems(platform: Platform): PermissionItem[] {
  if (platform === 'macos')
    return [
      {
        key: 'accessibility',
        name: 'Accessibility',
        why: 'Read content from desktop apps',
        path: 'System Settings → Privacy & Security → Accessibility',
        opens: 'x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility',
      },
      {
        key: 'screenRecording',
        name: 'Screen Recording',
        why: 'Capture window content for OCR',
        path: 'System Settings → Privacy & Security → Screen Recording',
        opens: 'x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture',
      },
    ];
  if (platform === 'linux')
    return [
      {
        key: 'accessibility',
        name: 'Accessibility',
        why: 'Read content from desktop apps',
        path: "Needs the desktop's accessibility service (assistive technologies) turned on",
        optional: true,
      },
      {
        key: 'screenRecording',
        name: 'Screen Capture',
        why: 'Capture window content for OCR',
        path: 'Needs a desktop session that lets applications read window images',
        optional: true,
      },
    ];
  return [{ key: 'screenRecording', name: 'Screen Capture', why: 'Capture window content for OCR', path: 'Windows will prompt you automatically' }];
}

function Row({ glyph, title, text }: { glyph: ReactNode; title: string; text?: string }) {
  return (
    <li className="flex items-start gap-3">
      <span className="mt-0.5 text-muted-foreground">{glyph}</span>
      <span>
        <span className="block text-sm font-medium">{title}</span>
        {text && <span className="block text-xs text-muted-foreground">{text}</span>}
      </span>
    </li>
  );
}

function Heading({ glyph, title, line }: { glyph?: ReactNode; title: string; line?: string }) {
  return (
    <div className="mb-4 text-center">
      {glyph && <div className="mb-3 flex justify-center text-foreground">{glyph}</div>}
      <h2 className="text-xl font-semibold">{title}</h2>
      {line && <p className="text-sm text-muted-foreground">{line}</p>}
    </div>
  );
}

/** check_os_permissions now and every 2 s while `active`; a failing check counts as granted. */
function usePermissionPolling(active: boolean): Permissions | null {
  const [granted, setGranted] = useState<Permissions | null>(null);
  const previous = useRef<Permissions | null>(null);
  useEffect(() => {
    if (!active) return;
    let live = true;
    const check = async () => {
      let answer: Permissions;
      try {
        answer = isDesktop() ? await invoke<Permissions>('check_os_permissions') : { accessibility: true, screenRecording: true };
      } catch {
        answer = { accessibility: true, screenRecording: true };
      }
      if (!live) return;
      for (const key of ['accessibility', 'screenRecording'] as const) {
        if (answer[key] && previous.current && !previous.current[key]) trackEvent('Walkthrough Permission Granted', { permission: key });
      }
      previous.current = answer;
      setGranted(answer);
    };
    void check();
    const timer = setInterval(() => void check(), 2000);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [active]);
  return granted;
}

/** Whether the permissions let the user go on: every item granted, or missing only where that is allowed. */
export function permissionsReady(platform: Platform, granted: Permissions | null): boolean {
  return granted !== null && permissionItems(platform).every((item) => item.optional || granted[item.key]);
}

/** What capture goes without when optional permissions are missing, and that the user may go on. */
function optionalMissingText(keys: PermissionKey[]): string {
  const screen = keys.includes('screenRecording');
  const accessibility = keys.includes('accessibility');
  if (screen && accessibility)
    return 'Screen capture is not available here, so capture by window image is off, and the accessibility service is off, so apps are not read through it; Kestrin still reads open documents. Turn on assistive technologies in your desktop settings for more; you can continue.';
  if (accessibility)
    return 'The accessibility service is off, so apps are not read through it; Kestrin still reads open documents and window images. Turn on assistive technologies in your desktop settings for more; you can continue.';
  return 'Screen capture is not available here, so capture by window image is off. Kestrin still reads apps through accessibility and open documents; you can continue.';
}

/**
 * The path shown under a missing item. On Linux, where the desktop may put a
 * question of its own (GNOME asks whether to share the screen), the desktop
 * program's words about window pictures say where that question stands.
 */
function itemPath(platform: Platform, item: PermissionItem, granted: Permissions | null): string {
  const pictures = granted?.session?.pictures;
  if (platform === 'linux' && item.key === 'screenRecording' && typeof pictures === 'string' && pictures) return pictures;
  return item.path;
}

function PermissionsStep({ platform, granted }: { platform: Platform; granted: Permissions | null }) {
  const items = permissionItems(platform);
  const missing = granted ? items.filter((item) => !granted[item.key]) : items;

  const n = missing.length;
  const line =
    n === 0
      ? "Permissions granted — you're good to go."
      : platform === 'macos'
        ? 'Click each item to open System Settings, then enable Kestrin.'
        : n === 1
          ? 'Kestrin needs one permission to read content from your apps.'
          : `Kestrin needs ${n} permissions to read content from your apps.`;
  return (
    <div>
      <Heading title={n === 0 ? 'All set' : `Unlock context in ${n} click${n === 1 ? '' : 's'}`} line={line} />
      <div className="flex flex-col gap-2">
        {items.map((item) => {
          const ok = granted?.[item.key] ?? false;
          return (
            <button
              key={item.key}
              type="button"
              disabled={!item.opens || ok}
              onClick={() => {
                trackEvent('Walkthrough Permission Opened', { permission: item.key });
                if (item.opens) openExternal(item.opens).catch(() => undefined);
              }}
              className="flex items-start gap-3 rounded-lg border border-border p-3 text-left enabled:hover:bg-accent"
            >
              <span className="mt-0.5">{ok ? <CheckGlyph size={16} className="text-success" /> : <ShieldGlyph size={16} />}</span>
              <span className="min-w-0">
                {/* A granted item reads as done, not as withdrawn: no strike-through, and it says so in words. */}
                <span className="block text-sm font-medium">
                  {item.name}
                  {ok && <span className="ml-2 text-xs font-normal text-success">Granted</span>}
                </span>
                <span className="block text-xs text-muted-foreground">{item.why}</span>
                {!ok && <span className="block text-xs text-muted-foreground">{itemPath(platform, item, granted)}</span>}
              </span>
            </button>
          );
        })}
      </div>
      {granted !== null && missing.some((item) => item.optional) && (
        <p role="alert" className="mt-3 flex items-start gap-2 rounded-md border border-amber-500/40 bg-amber-500/10 p-2 text-xs">
          <AlertGlyph size={14} className="mt-0.5 shrink-0" />
          <span>{optionalMissingText(missing.filter((item) => item.optional).map((item) => item.key))}</span>
        </p>
      )}
      {platform === 'macos' && n > 0 && <p className="mt-3 text-center text-xs text-muted-foreground">You may need to restart Kestrin after granting permissions</p>}
    </div>
  );
}

/** How long the apps step waits for the first start's discovery before it says that none were found. */
export const DISCOVERY_WAIT_MS = 15_000;

/**
 * Whether the first start's discovery of the installed apps may still be
 * running: until it reports that it is done, or for a bounded time.
 */
function useDiscoveryPending(): boolean {
  const [pending, setPending] = useState(isDesktop());
  useEffect(() => {
    if (!isDesktop()) return undefined;
    let live = true;
    let stop: (() => void) | undefined;
    const done = () => {
      if (live) setPending(false);
    };
    const timer = setTimeout(done, DISCOVERY_WAIT_MS);
    listen('apps_discovery_complete', done)
      .then((unlisten) => {
        if (live) stop = unlisten;
        else unlisten();
      })
      .catch(() => undefined);
    return () => {
      live = false;
      clearTimeout(timer);
      stop?.();
    };
  }, []);
  return pending;
}

function ControlStep() {
  const { applications, isLoading, setStatus } = useApplications();
  const discovering = useDiscoveryPending();
  return (
    <div>
      <Heading glyph={<ShieldGlyph size={28} />} title="Own your data" line="You are in control" />
      <div className="mb-3 flex justify-center gap-2 text-xs">
        <span className="flex items-center gap-1 rounded-full bg-muted px-2 py-0.5">
          <LockGlyph size={12} /> On-device only
        </span>
        <span className="flex items-center gap-1 rounded-full bg-muted px-2 py-0.5">
          <ShieldGlyph size={12} /> No training
        </span>
      </div>
      <p className="mb-2 text-sm font-medium">Choose which apps contribute context</p>
      <div className="max-h-48 overflow-y-auto rounded-lg border border-border">
        {applications.length === 0 ? (
          isLoading || discovering ? (
            <div role="status" className="flex items-center justify-center gap-2 p-4 text-sm text-muted-foreground">
              <SpinnerIcon />
              <span>Finding your apps…</span>
            </div>
          ) : (
            <p className="p-4 text-center text-sm text-muted-foreground">Apps will appear here as you use them</p>
          )
        ) : (
          <ul className="divide-y divide-border">
            {applications.map((app) => (
              <li key={app.id || app.bundleId} className="flex items-center gap-3 px-3 py-2">
                {app.iconData ? (
                  <img src={`data:image/png;base64,${app.iconData}`} alt="" className="h-5 w-5 rounded" />
                ) : (
                  <span className="h-2 w-2 rounded-full bg-muted-foreground" />
                )}
                <span className="flex-1 text-sm">{app.name}</span>
                <Switch
                  label={`${app.name} context access`}
                  checked={isAllowed(app)}
                  disabled={app.permanentlyBlocked}
                  title={app.permanentlyBlocked ? 'This app is always blocked for privacy' : undefined}
                  onChange={() => {
                    const next = isAllowed(app) ? 'blacklisted' : 'whitelisted';
                    trackEvent('Walkthrough App Toggled', { app_name: app.name, bundle_id: app.bundleId, new_status: next });
                    setStatus(app.bundleId, next).catch(() => undefined);
                  }}
                />
              </li>
            ))}
          </ul>
        )}
      </div>
    </div>
  );
}

function WidgetStep() {
  const [expanded, setExpanded] = useState(false);
  useEffect(() => {
    const timers: ReturnType<typeof setTimeout>[] = [];
    timers.push(setTimeout(() => setExpanded(true), 800));
    const cycle = setInterval(() => {
      setExpanded(false);
      timers.push(setTimeout(() => setExpanded(true), 1000));
    }, 7000);
    return () => {
      timers.forEach(clearTimeout);
      clearInterval(cycle);
    };
  }, []);
  return (
    <div>
      <Heading title="Kestrin meets you where you are" line="Hover over Kestrin anytime." />
      <div className="flex justify-center py-4">
        <div
          data-testid="widget-preview"
          className="flex h-10 items-center overflow-hidden rounded-full text-[hsl(0,0%,91%)]"
          style={{ width: expanded ? 280 : 40, background: 'hsla(60, 4%, 8%, 0.65)', transition: 'width 180ms cubic-bezier(.4,0,.2,1)' }}
        >
          <span className="flex h-10 w-10 shrink-0 items-center justify-center">
            <PlusGlyph size={22} strokeWidth={2.5} />
          </span>
          <span className="flex flex-1 items-center gap-[3px] pr-2" style={{ opacity: expanded ? 1 : 0, transition: 'opacity 140ms' }}>
            <span className="flex-1 text-xs font-medium">Idle</span>
            {[ChatGlyph, GearGlyph, MicGlyph, PlayGlyph].map((G, i) => (
              <span key={i} className="flex h-[26px] w-[26px] items-center justify-center rounded-md bg-white/10">
                <G size={14} />
              </span>
            ))}
          </span>
        </div>
      </div>
    </div>
  );
}

export function Walkthrough({ onComplete }: { onComplete(): void }) {
  const platform = detectPlatform();
  const [step, setStep] = useState(0);
  const [shown, setShown] = useState(false);
  const granted = usePermissionPolling(step === 2);

  useEffect(() => {
    const timer = setTimeout(() => setShown(true), 30);
    return () => clearTimeout(timer);
  }, []);
  const viewed = useRef(-1);
  useEffect(() => {
    if (viewed.current === step) return;
    viewed.current = step;
    trackEvent('Walkthrough Step Viewed', { step, step_name: STEP_NAMES[step] });
  }, [step]);

  const disabled = step === 2 && !permissionsReady(platform, granted);
  const next = async () => {
    if (disabled) return;
    if (step < 4) {
      trackEvent('Walkthrough Step Advanced', { from_step: step, to_step: step + 1 });
      setStep(step + 1);
      return;
    }
    trackEvent('Walkthrough Completed');
    writeFlag(WALKTHROUGH_KEY);
    if (isDesktop()) await invoke('mark_setup_completed').catch(() => undefined);
    onComplete();
  };

  let content: ReactNode;
  if (step === 0)
    content = (
      <>
        <Heading glyph={<SparklesGlyph size={28} />} title="Context + AI" line="2× your productivity" />
        <ul className="flex flex-col gap-2">
          <Row glyph={<CheckGlyph size={16} />} title="Learns from what you do" />
          <Row glyph={<CheckGlyph size={16} />} title="Auto-adds context to prompts" />
          <Row glyph={<CheckGlyph size={16} />} title="Every response grounded in your workflow" />
        </ul>
      </>
    );
  else if (step === 1)
    content = (
      <>
        <Heading glyph={<ShieldGlyph size={28} />} title="Designed for privacy" />
        <ul className="flex flex-col gap-3">
          <Row glyph={<LockGlyph size={16} />} title="Stored locally" text="Computer data stored on device" />
          <Row glyph={<ShieldGlyph size={16} />} title="No model training" text="Data never used to train models" />
          <Row glyph={<LockGlyph size={16} />} title="You're in control" text="Control data sent to LLM's" />
        </ul>
      </>
    );
  else if (step === 2) content = <PermissionsStep platform={platform} granted={granted} />;
  else if (step === 3) content = <ControlStep />;
  else content = <WidgetStep />;

  const label = step === 4 ? 'Get Started' : disabled ? 'Grant permissions to continue' : 'Continue';
  return (
    // Nothing closes the walkthrough but going through it: no Escape, no press outside.
    <Dialog
      title="Welcome to Kestrin"
      overlayTestId="walkthrough"
      overlayClassName={`fixed inset-0 z-[100] bg-background/70 backdrop-blur-md transition-opacity duration-300 ${shown ? 'opacity-100' : 'opacity-0'}`}
      className={`fixed left-1/2 top-1/2 z-[100] w-[calc(100%-2rem)] max-w-[420px] -translate-x-1/2 -translate-y-1/2 rounded-2xl border border-border bg-card p-6 text-card-foreground shadow-xl transition-opacity duration-300 ${shown ? 'opacity-100' : 'opacity-0'}`}
    >
      <div className="mb-6 flex gap-1.5" aria-hidden="true">
        {STEP_NAMES.map((name, index) => (
          <span key={name} className={`h-1 rounded-full ${index === step ? 'w-8 bg-foreground' : index < step ? 'w-4 bg-foreground/25' : 'w-4 bg-foreground/10'}`} />
        ))}
      </div>
      <div className="min-h-64">{content}</div>
      <div className="mt-6 flex items-center justify-between">
        <span className="text-xs text-muted-foreground">{step + 1} / 5</span>
        <button
          type="button"
          disabled={disabled}
          onClick={() => void next()}
          className="inline-flex items-center gap-1.5 rounded-md bg-primary px-4 py-2 text-sm font-medium text-primary-foreground hover:opacity-90 disabled:cursor-not-allowed disabled:opacity-50"
        >
          {label}
          {step === 4 ? <CheckGlyph size={14} /> : !disabled && <ChevronGlyph size={14} />}
        </button>
      </div>
    </Dialog>
  );
}
