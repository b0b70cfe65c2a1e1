import { PendingPage } from '../app/PendingPage';

export default function ResetPasswordPage() {
  return <PendingPage title="Set a new password" />;
}
