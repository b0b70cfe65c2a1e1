// The password typed on the sign-in page reaches the verification page
// through this page-lifetime memory, never through the navigation state: in a
// plain browser that state is the history entry's, which the browser keeps
// (and may write to disk for session restore).

const held = new Map<string, string>();

/** Keeps the password for the next page; the returned key travels in the navigation state. */
export function handOverPassword(password: string): string {
  const key = crypto.getRandomValues(new Uint32Array(2)).join('-');
  held.set(key, password);
  return key;
}

/** The password kept under the key, if this page load still holds it. */
export function handedOverPassword(key: unknown): string | undefined {
  return typeof key === 'string' ? held.get(key) : undefined;
}

export function dropHandedOverPassword(key: unknown): void {
  if (typeof key === 'string') held.delete(key);
}
