// The top bar: a window-drag region with the page's controls at its right end.
// The main window's title bar is an overlay, so on macOS the bar leaves room
// for the window buttons at its left.

import type { MouseEvent } from 'react';
import { useNavigate } from 'react-router';
import { currentWindow, isDesktop, type Platform } from '../bridge/native';
import { trackEvent } from '../services/analytics/telemetry';
import { ContextSwitch } from '../features/chat';
import { ModelSelector } from '../features/models';
import { NavbarAvatar } from '../features/account';
import { SettingsIcon } from '../ui/icons';

const PADDING: Record<Platform, string> = {
  macos: 'pl-20 pr-4',
  windows: 'pl-4 pr-36',
  linux: 'px-4',
  browser: 'px-4',
};

export async function toggleMaximized(): Promise<void> {
  try {
    if (await currentWindow.isMaximized()) {
      await currentWindow.unmaximize();
      trackEvent('Window Restored');
    } else {
      await currentWindow.maximize();
      trackEvent('Window Maximized');
    }
  } catch {
    /* the window stays as it is */
  }
}

function isDragArea(event: MouseEvent<HTMLElement>): boolean {
  const target = event.target as HTMLElement;
  return target === event.currentTarget || target.dataset.dragRegion !== undefined;
}

/**
 * `showControls`: the account button (off on the sign-in screens);
 * `signedInControls`: the context switch, the model list and Settings, which
 * only a signed-in user's pages carry.
 */
export function TopBar({ platform, showControls, signedInControls }: { platform: Platform; showControls: boolean; signedInControls: boolean }) {
  const navigate = useNavigate();
  const desktop = isDesktop();

  const onMouseDown = (event: MouseEvent<HTMLElement>) => {
    if (!desktop || event.button !== 0 || event.detail > 1 || !isDragArea(event)) return;
    currentWindow.startDragging().catch(() => undefined);
  };

  const onDoubleClick = (event: MouseEvent<HTMLElement>) => {
    if (!desktop || !isDragArea(event)) return;
    void toggleMaximized();
  };

  return (
    // The bar's empty area moves the window with the pointer; the keyboard moves windows through the desktop itself.
    // eslint-disable-next-line jsx-a11y-x/no-static-element-interactions
    <header
      data-testid="top-bar"
      data-drag-region=""
      onMouseDown={onMouseDown}
      onDoubleClick={onDoubleClick}
      className={`sticky top-0 z-40 flex h-14 items-center border-b border-border/60 bg-background/80 backdrop-blur-md ${PADDING[platform]} ${desktop ? 'select-none' : ''}`}
    >
      <div data-drag-region="" className="h-full flex-1" />
      {showControls && (
        <div className="flex items-center gap-1">
          {signedInControls && <ContextSwitch />}
          {signedInControls && <ModelSelector />}
          <NavbarAvatar />
          {signedInControls && (
            <button
              type="button"
              aria-label="Settings"
              onClick={() => navigate('/settings')}
              className="flex h-9 w-9 items-center justify-center rounded-md text-muted-foreground hover:bg-accent hover:text-foreground"
            >
              <SettingsIcon />
            </button>
          )}
        </div>
      )}
    </header>
  );
}
