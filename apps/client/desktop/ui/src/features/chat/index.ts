// The public interface of the chat canvas, its session, history and stored conversations.
// The rest of the interface reaches this feature only through here.

export { default as CanvasPage } from './CanvasPage';
export { useChatHistory } from './useChatHistory';
/** The history drawer as a chunk of its own, for a page that shows it only on demand. */
export const loadChatHistoryDrawer = () => import('./ChatHistoryDrawer').then((module) => ({ default: module.ChatHistoryDrawer }));
export { CURRENT_SESSION_KEY } from './currentSession';
export { ContextSwitch } from './ContextSwitch';
export { QuorvelProvider } from './QuorvelProvider';
export type { PageCallbacks } from './chatController';
export { getChatAdapter } from './persistence/chatAdapter';
export { RetrievalWarmupProvider } from './retrieval/RetrievalWarmup';
export { chatSync } from './session/chatSync';
export { getContextModeStore } from './session/contextReview';
