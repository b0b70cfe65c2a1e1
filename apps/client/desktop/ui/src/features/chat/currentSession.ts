/** Session storage: the conversation the canvas shows, kept across reloads of the page. */
export const CURRENT_SESSION_KEY = 'canvas:currentSessionId';
