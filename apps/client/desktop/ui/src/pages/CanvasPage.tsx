// The canvas as a plain working page: the prompt, the answer nodes as text,
// stop, prompt edits, attachments by path and the context review (a new chat
// comes from the sidebar's "New Chat").
// The drawn canvas with its components replaces it.

import { useEffect, useState } from 'react';
import { useCanvas } from '../canvas/QuorvelProvider';
import type { CanvasNode } from '../canvas/types';
import { useDraftAttachments } from '../services/chat/chatSwitches';
import { getContextModeStore } from '../services/chat/contextReview';
import { invoke, errorText } from '../bridge/native';
import { useRetrievalWarmup } from '../services/retrieval/RetrievalWarmup';

function nodeText(node: CanvasNode): string {
  const props = node.props;
  for (const key of ['content', 'title', 'message', 'quote', 'value']) {
    if (typeof props[key] === 'string' && props[key] !== '') return props[key] as string;
  }
  return '';
}

function NodeView({ node, disabled }: { node: CanvasNode; disabled: boolean }) {
  const canvas = useCanvas();
  const [editing, setEditing] = useState<string | null>(null);
  if (node.type !== 'user_prompt') {
    return (
      <div data-node-id={node.id} data-type={node.type} data-testid="answer-node" className="whitespace-pre-wrap py-1">
        {nodeText(node)}
      </div>
    );
  }
  return (
    <div data-node-id={node.id} data-type="user_prompt" data-testid="prompt-node" className="rounded bg-muted px-3 py-2">
      {editing === null ? (
        <>
          <span>{nodeText(node)}</span>{' '}
          <button type="button" disabled={disabled} onClick={() => setEditing(nodeText(node))}>
            Edit
          </button>
        </>
      ) : (
        <form
          onSubmit={(event) => {
            event.preventDefault();
            const text = editing;
            setEditing(null);
            void canvas.updatePrompt(node.id, text);
          }}
        >
          <input aria-label="Edited prompt" value={editing} onChange={(event) => setEditing(event.target.value)} />
          <button type="submit">Save edit</button>
        </form>
      )}
    </div>
  );
}

export default function CanvasPage() {
  const canvas = useCanvas();
  const warmup = useRetrievalWarmup();
  const { state } = canvas;
  const [text, setText] = useState('');
  const [path, setPath] = useState('');
  const drafts = useDraftAttachments((store) => store.draftAttachments);
  const contextEnabled = getContextModeStore()((store) => store.enabled);
  const busy = state.isStreaming || state.isUpdating || !state.isOnline;

  useEffect(() => {
    const load = (event: Event) => {
      const id = (event as CustomEvent<{ sessionId?: string }>).detail?.sessionId;
      if (!id) return;
      void canvas.loadSession(id).then((result) =>
        result.success
          ? console.log('[CanvasPage] Session loaded successfully:', result.messageCount)
          : console.error('[CanvasPage] Failed to load session:', result.error),
      );
    };
    const newChat = () => canvas.clear();
    window.addEventListener('canvas:load-session', load);
    window.addEventListener('canvas:new-chat', newChat);
    return () => {
      window.removeEventListener('canvas:load-session', load);
      window.removeEventListener('canvas:new-chat', newChat);
    };
  }, [canvas]);

  const send = async () => {
    const prompt = text.trim();
    if (state.contextStatus === 'review') {
      const approved = prompt || state.contextPrompt;
      if (!approved) return;
      setText('');
      await canvas.approveContext(approved);
      return;
    }
    if (prompt === '' || busy) return;
    const result = await canvas.submit(prompt);
    if (!result.contextReview) setText('');
  };

  return (
    <div className="mx-auto flex max-w-3xl flex-col gap-3 px-4 py-8">
      <h1 className="text-lg font-semibold">Canvas</h1>
      <div data-testid="canvas-nodes" className="flex flex-col gap-2">
        {state.nodes.map((node) => (
          <NodeView key={node.id} node={node} disabled={busy} />
        ))}
      </div>
      {state.thinkingSteps.length > 0 && (
        <ul aria-label="Thinking">
          {state.thinkingSteps.map((step) => (
            <li key={step.id}>{step.text}</li>
          ))}
        </ul>
      )}
      {state.contextStatus === 'review' && (
        <section aria-label="Context review" className="rounded border p-2">
          {state.contextChunks.length === 0 ? (
            <p>No relevant context found</p>
          ) : (
            <ul>
              {state.contextChunks.map((chunk) => (
                <li key={chunk.id}>
                  {chunk.title}{' '}
                  <button type="button" aria-label={`Remove ${chunk.title ?? ''}`} onClick={() => canvas.removeContextChunk(chunk.id)}>
                    ×
                  </button>
                </li>
              ))}
            </ul>
          )}
          <button type="button" onClick={() => canvas.cancelContextReview()}>
            Dismiss
          </button>
        </section>
      )}
      <ul aria-label="Draft attachments">
        {drafts.map((draft) => (
          <li key={draft.id}>{draft.originalFilename}</li>
        ))}
      </ul>
      <form
        onSubmit={(event) => {
          event.preventDefault();
          void send();
        }}
        className="flex gap-2"
      >
        <textarea
          aria-label="Prompt"
          value={text}
          disabled={busy}
          placeholder={busy ? 'Processing...' : 'Ask anything...'}
          onChange={(event) => {
            setText(event.target.value);
            warmup?.onInputActivity();
          }}
          className="flex-1 rounded border p-2"
        />
        {state.isStreaming ? (
          <button type="button" aria-label="Stop generating" onClick={() => canvas.abort()}>
            Stop
          </button>
        ) : (
          <button type="submit" disabled={busy || (text.trim() === '' && state.contextStatus !== 'review')}>
            Send
          </button>
        )}
      </form>
      <div className="flex gap-2">
        <button
          type="button"
          aria-pressed={contextEnabled}
          onClick={() => {
            getContextModeStore().getState().toggle();
            if (!contextEnabled) warmup?.onInputActivity();
          }}
        >
          {contextEnabled ? 'Context' : 'LLM Only'}
        </button>
        <input aria-label="Attachment path" value={path} onChange={(event) => setPath(event.target.value)} />
        <button
          type="button"
          onClick={() =>
            void invoke<{ id: string }>('add_attachment_from_path', { filePath: path })
              .then((record) => useDraftAttachments.getState().addDraftAttachment(record))
              .catch((error) => console.error('[InputToolbar] Error selecting attachment:', errorText(error)))
          }
        >
          Attach
        </button>
      </div>
    </div>
  );
}
