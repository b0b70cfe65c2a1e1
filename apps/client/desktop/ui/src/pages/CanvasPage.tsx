import { PendingPage } from '../app/PendingPage';

export default function CanvasPage() {
  return <PendingPage title="Canvas" />;
}
