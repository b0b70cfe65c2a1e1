import { PendingPage } from '../app/PendingPage';

export default function AccountPage() {
  return <PendingPage title="Account" />;
}
