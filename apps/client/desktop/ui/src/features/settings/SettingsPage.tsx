// The settings: seven sections beside their navigation; the section shown is
// kept in the address's query (section=…).

import { useEffect, type ComponentType } from 'react';
import { useLocation, useNavigate, useSearchParams } from 'react-router';
import { ArrowLeftIcon, ChevronRightIcon, SettingsIcon, SpinnerIcon, BellGlyph, BrainGlyph, FileGlyph, PaletteGlyph, PanelsGlyph, ShieldGlyph, SlidersGlyph } from '../../ui/icons';
import { usePreferences } from './usePreferences';
import { trackEvent } from '../../services/analytics/telemetry';
import { AppearanceSection } from './sections/AppearanceSection';
import { ContextSection } from './sections/ContextSection';
import { GeneralSection } from './sections/GeneralSection';
import { MemoriesSection } from './sections/MemoriesSection';
import { NotificationsSection } from './sections/NotificationsSection';
import { PrivacySection } from './sections/PrivacySection';
import { SessionSummary } from './sections/SessionSummary';
import { WidgetSection } from './sections/WidgetSection';

interface Section {
  id: string;
  label: string;
  Glyph: ComponentType<{ size?: number }>;
  Content: ComponentType;
  badge?: string;
}

// What the session allows above which applications Kestrin may read.
function PrivacyAndSession() {
  return (
    <>
      <SessionSummary />
      <PrivacySection />
    </>
  );
}

export const SECTIONS: Section[] = [
  { id: 'general', label: 'General', Glyph: SlidersGlyph, Content: GeneralSection },
  { id: 'appearance', label: 'Appearance', Glyph: PaletteGlyph, Content: AppearanceSection },
  { id: 'widget', label: 'Widget', Glyph: PanelsGlyph, Content: WidgetSection },
  { id: 'context', label: 'Context', Glyph: FileGlyph, Content: ContextSection },
  { id: 'memories', label: 'Memories', Glyph: BrainGlyph, Content: MemoriesSection },
  { id: 'notifications', label: 'Notifications', Glyph: BellGlyph, Content: NotificationsSection },
  { id: 'privacy', label: 'Privacy & Security', Glyph: ShieldGlyph, Content: PrivacyAndSession },
];

const DEFAULT_SECTION = 'appearance';

export default function SettingsPage() {
  const [params, setParams] = useSearchParams();
  const navigate = useNavigate();
  const location = useLocation();
  const { isLoading, error } = usePreferences();
  const asked = params.get('section');
  const current = SECTIONS.find((section) => section.id === asked) ?? SECTIONS.find((section) => section.id === DEFAULT_SECTION)!;

  useEffect(() => {
    if (asked !== current.id) {
      const next = new URLSearchParams(params);
      next.set('section', current.id);
      setParams(next, { replace: true });
    }
  }, [asked, current.id, params, setParams]);

  const choose = (id: string) => {
    const next = new URLSearchParams(params);
    next.set('section', id);
    setParams(next, { replace: true });
    trackEvent('Settings Section Changed', { section: id });
  };

  // The router's first entry has the key "default": a window opened
  // straight at the settings has nothing to go back to.
  const goBack = () => {
    if (location.key !== 'default') navigate(-1);
    else navigate('/');
  };

  const { Glyph, Content } = current;
  return (
    <div className="mx-auto max-w-5xl px-6 py-6 pl-40">
      <header className="mb-6 flex items-start gap-3">
        <button type="button" aria-label="Go back" onClick={goBack} className="mt-1 rounded-md p-2 text-muted-foreground hover:bg-accent hover:text-foreground">
          <ArrowLeftIcon />
        </button>
        <div>
          <h1 className="flex items-center gap-2 text-2xl font-semibold">
            <SettingsIcon width={22} height={22} />
            Settings
          </h1>
          <p className="text-sm text-muted-foreground">Manage your application preferences</p>
          {error && (
            <p role="alert" className="mt-1 text-sm text-destructive">
              {error}
            </p>
          )}
        </div>
      </header>
      <div className="flex gap-6">
        <nav aria-label="Settings sections" className="w-56 shrink-0">
          <ul className="flex flex-col gap-1">
            {SECTIONS.map((section) => {
              const active = section.id === current.id;
              return (
                <li key={section.id}>
                  <button
                    type="button"
                    aria-current={active ? 'page' : undefined}
                    onClick={() => choose(section.id)}
                    className={`flex w-full items-center gap-3 rounded-md px-3 py-2 text-left text-sm ${active ? 'bg-accent font-medium text-foreground' : 'text-muted-foreground hover:bg-accent hover:text-foreground'}`}
                  >
                    <section.Glyph size={16} />
                    <span className="flex-1">{section.label}</span>
                    {section.badge && <span className="rounded bg-muted px-1.5 text-[10px] uppercase">{section.badge}</span>}
                    {active && <ChevronRightIcon />}
                  </button>
                </li>
              );
            })}
          </ul>
        </nav>
        <section aria-label={current.label} className="min-w-0 flex-1 rounded-lg border border-border p-6">
          <div className="mb-2 flex items-center gap-2 border-b border-border pb-3">
            <Glyph size={18} />
            <h2 className="text-lg font-semibold">{current.label}</h2>
            {isLoading && <SpinnerIcon className="text-muted-foreground" />}
          </div>
          <Content key={current.id} />
        </section>
      </div>
    </div>
  );
}
