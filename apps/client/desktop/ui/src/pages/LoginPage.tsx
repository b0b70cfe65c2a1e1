import { PendingPage } from '../app/PendingPage';

export default function LoginPage() {
  return <PendingPage title="Sign in" />;
}
