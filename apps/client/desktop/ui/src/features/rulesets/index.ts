// The public interface of the rule libraries page.
// The rest of the interface reaches this feature only through here.

// Pages load on demand, each in a chunk of its own.
export const loadRulesetsPage = () => import('./RulesetsPage');
