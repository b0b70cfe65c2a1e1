import { PendingPage } from '../app/PendingPage';

export default function SettingsPage() {
  return <PendingPage title="Settings" />;
}
