// The chat controller around every signed-in page, so a running answer and
// the open conversation survive moving between them.

import { Outlet } from 'react-router';
import { QuorvelProvider } from '../features/chat';
import type { PageCallbacks } from '../features/chat';

const callbacks: PageCallbacks = {
  onComplete: (result) => console.log('[Canvas] Complete:', result.paragraphs),
  onError: (message, context) => console.error('[Canvas] Error:', context, message),
};

export function ChatLayout() {
  return (
    <QuorvelProvider callbacks={callbacks}>
      <Outlet />
    </QuorvelProvider>
  );
}
