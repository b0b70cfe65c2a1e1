import type { User } from '../auth';

/** The badge letter: the name's first letter, else the e-mail's, upper case; "U" without either. */
export function initialOf(user: Pick<User, 'name' | 'email'> | null | undefined): string {
  const source = user?.name || user?.email || '';
  return source === '' ? 'U' : Array.from(source)[0]!.toUpperCase();
}
