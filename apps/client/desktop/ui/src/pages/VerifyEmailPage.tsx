import { PendingPage } from '../app/PendingPage';

export default function VerifyEmailPage() {
  return <PendingPage title="Verify your email" />;
}
