// The public interface of the first-run walkthrough, first-use hints and the shortcut toast.
// The rest of the interface reaches this feature only through here.

export { FeatureHints, useFeatureHints } from './FeatureHints';
export { HotkeyToast } from './HotkeyToast';
export { Walkthrough } from './Walkthrough';
export { useWalkthroughStatus } from './status';
