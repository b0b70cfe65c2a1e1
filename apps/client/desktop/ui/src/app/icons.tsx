// The frame's icons come from the interface's one icon set.
export * from '../ui/icons';
