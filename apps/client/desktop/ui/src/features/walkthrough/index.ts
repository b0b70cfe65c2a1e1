// The public interface of the first-run walkthrough, first-use hints and the shortcut toast: the one entry through which the rest of
// the interface reaches this feature.

export { FeatureHints, useFeatureHints } from './FeatureHints';
export { HotkeyToast } from './HotkeyToast';
export { Walkthrough } from './Walkthrough';
export { useWalkthroughStatus } from './status';
