import { Link } from 'react-router';
import { ArrowLeftIcon } from '../ui/icons';

export function NotFoundPage() {
  return (
    <div className="flex min-h-[calc(100vh-3.5rem)] flex-col items-center justify-center gap-3">
      <h1 className="text-6xl font-semibold tracking-tight">404</h1>
      <p className="text-muted-foreground">Page not found</p>
      <Link to="/" className="mt-2 inline-flex items-center gap-1.5 text-sm font-medium hover:underline">
        <ArrowLeftIcon />
        Back to home
      </Link>
    </div>
  );
}
