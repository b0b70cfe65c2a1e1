// Which notifications the user wants. Kept in local storage under
// "kestrin-notification-prefs" as {state, version}; read once at start,
// written on every change.

import { create } from 'zustand';
import { createJSONStorage, persist } from 'zustand/middleware';

export const NOTIFICATION_PREFS_KEY = 'kestrin-notification-prefs';

export interface NotificationPrefs {
  updates: boolean;
  errors: boolean;
  chatEvents: boolean;
  setUpdates(on: boolean): void;
  setErrors(on: boolean): void;
  setChatEvents(on: boolean): void;
}

export const useNotificationPrefs = create<NotificationPrefs>()(
  persist(
    (set) => ({
      updates: true,
      errors: true,
      chatEvents: true,
      setUpdates: (updates) => set({ updates }),
      setErrors: (errors) => set({ errors }),
      setChatEvents: (chatEvents) => set({ chatEvents }),
    }),
    {
      name: NOTIFICATION_PREFS_KEY,
      version: 0,
      storage: createJSONStorage(() => localStorage),
      partialize: ({ updates, errors, chatEvents }) => ({ updates, errors, chatEvents }),
    },
  ),
);
