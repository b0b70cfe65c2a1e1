import { PendingPage } from '../app/PendingPage';

export default function RulesetsPage() {
  return <PendingPage title="Rulesets" />;
}
