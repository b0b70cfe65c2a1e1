// The public interface of the rule libraries page: the one entry through which the rest of
// the interface reaches this feature.

// Pages load on demand, each in a chunk of its own.
export const loadRulesetsPage = () => import('./RulesetsPage');
