// Opens an address outside the interface: through the shell's opener inside
// the desktop shell (falling back to a new browser window when that fails),
// in a new browser window otherwise.

import { isDesktop, openExternal } from '../bridge/native';

export async function openOutside(url: string, open: (url: string) => Promise<void> = openExternal): Promise<void> {
  if (isDesktop()) {
    try {
      await open(url);
      return;
    } catch (failure) {
      console.warn('[Links] The shell could not open the address:', failure instanceof Error ? failure.message : String(failure));
    }
  }
  window.open(url, '_blank', 'noopener,noreferrer');
}
