// Selected answer text on its way to the prompt input: one subscriber, the
// input; a newer subscriber replaces the older one.

type ExplainHandler = (text: string) => void;

let subscriber: ExplainHandler | null = null;

export function subscribeExplain(handler: ExplainHandler): () => void {
  subscriber = handler;
  return () => {
    if (subscriber === handler) subscriber = null;
  };
}

export function publishExplain(text: string): void {
  subscriber?.(text);
}
