import { PendingPage } from '../app/PendingPage';

export default function ForgotPasswordPage() {
  return <PendingPage title="Reset your password" />;
}
