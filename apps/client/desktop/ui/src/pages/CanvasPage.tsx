// The canvas page: the answer document drawn with its components, the
// prompt, stop, attachments by path and the context review (a new chat comes
// from the sidebar's "New Chat").

import { useEffect, useState } from 'react';
import { useCanvas } from '../canvas/QuorvelProvider';
import type { CanvasNode } from '../canvas/types';
import { useDraftAttachments } from '../services/chat/chatSwitches';
import { invoke, errorText } from '../bridge/native';
import { useRetrievalWarmup } from '../services/retrieval/RetrievalWarmup';
import { rendererFor } from '../canvas/components/registry';
import { SourceIconContext } from '../canvas/components/UserPrompt';
import { ContextReviewPanel } from '../canvas/ContextReviewPanel';
import { useSourceIcons } from '../canvas/sourceIcons';
import { getChatAdapter } from '../services/persistence/chatAdapter';
import { trackEvent } from '../services/analytics/telemetry';

// Submit errors of a prompt that was neither stored nor sent.
const NOT_SENT = ['Offline', 'Failed to save message'];

/** One node of the document, drawn by the renderer of its type inside an element carrying its id. */
function NodeView({ node, streaming, onAction }: { node: CanvasNode; streaming: boolean; onAction: (action: string) => void }) {
  const canvas = useCanvas();
  const [applying, setApplying] = useState(false);
  const Renderer = rendererFor(node.type);
  if (!Renderer) return null;
  const building = node.props._isStreaming === true || node.props._isL1Placeholder === true;
  const extra: Record<string, unknown> = {};
  if (node.type === 'smart_text' || node.type === 'action_panel' || node.type === 'link_list') extra.onAction = onAction;
  if (node.type === 'user_prompt') {
    extra.onEdit = (text: string) => {
      setApplying(true);
      void canvas.updatePrompt(node.id, text).finally(() => setApplying(false));
    };
    extra.onToggleImportant = (value: boolean) => void toggleImportant(canvas, node, value);
    extra.disabled = applying || streaming;
    extra.isLoading = applying;
  }
  return (
    <div
      data-node-id={node.id}
      data-type={node.type}
      data-testid={node.type === 'user_prompt' ? 'prompt-node' : 'answer-node'}
      className={building ? 'transition-opacity duration-200' : undefined}
    >
      <Renderer {...node.props} {...extra} />
    </div>
  );
}

/** Marks a sent prompt's turn as important: shown at once, set back when storing fails. */
async function toggleImportant(canvas: ReturnType<typeof useCanvas>, node: CanvasNode, value: boolean): Promise<void> {
  const messageId = node.props._messageId;
  if (typeof messageId !== 'string' || messageId === '') return;
  const turnId = messageId.replace(/-user$/, '');
  canvas.updateNodeProps(node.id, { isImportant: value });
  try {
    await getChatAdapter().setImportant(turnId, value);
  } catch (error) {
    console.error('[Canvas] Failed to set important:', errorText(error));
    canvas.updateNodeProps(node.id, { isImportant: !value });
  }
}

export default function CanvasPage() {
  const canvas = useCanvas();
  const warmup = useRetrievalWarmup();
  const { state } = canvas;
  const { resolveIcon } = useSourceIcons();
  const [text, setText] = useState('');
  const [path, setPath] = useState('');
  const drafts = useDraftAttachments((store) => store.draftAttachments);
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
      const underReview = state.contextChunks.length;
      setText('');
      await canvas.approveContext(approved);
      trackEvent('Context Approved', { chunk_count: underReview, ruleset_count: 0 });
      return;
    }
    if (prompt === '' || busy) return;
    // The field empties as the prompt is taken, so what the user types while
    // the answer streams (or after a stop) is theirs; a prompt that never
    // went out comes back when the field is still empty.
    setText('');
    const result = await canvas.submit(prompt);
    // A prompt held for the context review stays in the field until it is
    // approved; one that never went out comes back too.
    const heldOrNotSent =
      result.contextReview ||
      (!result.ok && NOT_SENT.some((cause) => result.errors.some((e) => e.startsWith(cause))));
    if (heldOrNotSent) setText((current) => (current === '' ? prompt : current));
  };

  return (
    <SourceIconContext.Provider value={resolveIcon}>
    <div className="mx-auto flex max-w-3xl flex-col gap-3 px-4 py-8">
      <h1 className="text-lg font-semibold">Canvas</h1>
      <div data-testid="canvas-nodes" className="flex flex-col gap-2">
        {state.nodes.map((node) => (
          <NodeView key={node.id} node={node} streaming={state.isStreaming} onAction={(action) => void canvas.submit(action)} />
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
        <ContextReviewPanel
          chunks={state.contextChunks}
          query={state.contextPrompt ?? ''}
          onRemove={(id) => canvas.removeContextChunk(id)}
          onClearAll={() => canvas.clearAllContextChunks()}
          onCancel={() => canvas.cancelContextReview()}
        />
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
    </SourceIconContext.Provider>
  );
}
