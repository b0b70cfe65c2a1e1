import { PendingPage } from '../app/PendingPage';

export default function AuthCallbackPage() {
  return <PendingPage title="Signing you in" />;
}
