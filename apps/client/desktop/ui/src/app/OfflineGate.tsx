// Shown when the program started before the network was up and no session
// could be confirmed: it waits for the network and then starts the page again.

import { useEffect, useState } from 'react';

export function OfflineGate({ reload = () => window.location.reload() }: { reload?: () => void }) {
  const [reconnecting, setReconnecting] = useState(false);

  useEffect(() => {
    if (navigator.onLine) {
      reload();
      return;
    }
    const onOnline = () => {
      console.log('[AuthLayout/OfflineGate] Network restored — reloading');
      setReconnecting(true);
      reload();
    };
    window.addEventListener('online', onOnline);
    return () => window.removeEventListener('online', onOnline);
  }, [reload]);

  return (
    <div className="flex min-h-[calc(100vh-3.5rem)] flex-col items-center justify-center gap-2 px-6 text-center">
      <p className="text-base font-medium text-foreground">{reconnecting ? 'Reconnecting…' : 'Waiting for an internet connection…'}</p>
      {!reconnecting && <p className="text-xs text-muted-foreground">Kestrin launched before your network was ready. It will reconnect automatically.</p>}
    </div>
  );
}
