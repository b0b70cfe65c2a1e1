// The canvas page: the answer document drawn with its components in a centred
// column, the thinking panel while an answer is prepared, the floating prompt
// input with the context review, the attachment viewer and preview, and the
// menu over selected answer text (a new chat comes from the sidebar's "New
// Chat").

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { useWindowVirtualizer } from '@tanstack/react-virtual';
import { useCanvas } from './QuorvelProvider';
import type { CanvasNode } from './types';
import { errorText } from '../../bridge/native';
import { useRetrievalWarmup } from './retrieval/RetrievalWarmup';
import { rendererFor } from './components/registry';
import { loadMarkdownRenderer } from './components/Markdown';
import { SourceIconContext } from './components/UserPrompt';
import { ContextReviewPanel } from './ContextReviewPanel';
import { useSourceIcons } from '../../lib/sourceIcons';
import { getChatAdapter } from './persistence/chatAdapter';
import { PromptInput, type InputSubmitOutcome } from './PromptInput';
import { ThinkingPanel } from './ThinkingPanel';
import { SelectionMenu } from './SelectionMenu';
import { useFollowStream } from './followStream';
import { useAttachmentViewers } from './attachmentViewers';
import { AttachmentPreviewModal, AttachmentSideViewer } from './AttachmentViewer';
import { spokenFirstLine, type PromptAttachment } from './components/answerText';
import type { HistoryMessage } from './session/sessionState';

// Submit errors of a prompt that was neither stored nor sent.
const NOT_SENT = ['Offline', 'Failed to save message'];

/** One node of the document, drawn by the renderer of its type inside an element carrying its id. */
function NodeView({
  node,
  streaming,
  onAction,
  onOpenAttachment,
}: {
  node: CanvasNode;
  streaming: boolean;
  onAction: (action: string) => void;
  onOpenAttachment: (attachment: PromptAttachment) => void;
}) {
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
    extra.onOpenAttachment = onOpenAttachment;
  }
  return (
    <div
      data-node-id={node.id}
      data-type={node.type}
      data-testid={node.type === 'user_prompt' ? 'prompt-node' : 'answer-node'}
      // Each answer reads its own direction; long words and addresses wrap instead of running off the column.
      dir="auto"
      className={`[overflow-wrap:anywhere] ${building ? 'transition-opacity duration-200' : ''}`}
    >
      <Renderer {...node.props} {...extra} />
    </div>
  );
}

/** From this many nodes on, only the nodes in sight (and a few around) are drawn. */
const VIRTUAL_FROM = 60;
const NODE_ESTIMATE = 160;

/** Scrolls the window to the end of the page once the layout has settled (two frames). */
function scrollToEnd(then?: () => void) {
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      window.scrollTo({ top: document.documentElement.scrollHeight });
      then?.();
    }),
  );
}

/**
 * The document's nodes in order. A long conversation draws only what is in
 * sight, so opening one of thousands of turns costs what a short one does.
 * `toLatest` changes when the view should go to the latest node (a
 * conversation was opened).
 */
function NodeList({ nodes, draw, toLatest }: { nodes: CanvasNode[]; draw: (node: CanvasNode) => ReactNode; toLatest: number }) {
  if (nodes.length < VIRTUAL_FROM) return <PlainNodeList nodes={nodes} draw={draw} toLatest={toLatest} />;
  return <VirtualNodeList nodes={nodes} draw={draw} toLatest={toLatest} />;
}

function PlainNodeList({ nodes, draw, toLatest }: { nodes: CanvasNode[]; draw: (node: CanvasNode) => ReactNode; toLatest: number }) {
  useEffect(() => {
    if (toLatest > 0) scrollToEnd();
  }, [toLatest]);
  return (
    <div data-testid="canvas-nodes" className="flex flex-col gap-2">
      {nodes.map(draw)}
    </div>
  );
}

function VirtualNodeList({ nodes, draw, toLatest }: { nodes: CanvasNode[]; draw: (node: CanvasNode) => ReactNode; toLatest: number }) {
  const list = useRef<HTMLDivElement>(null);
  const [margin, setMargin] = useState(0);
  useLayoutEffect(() => setMargin(list.current ? list.current.getBoundingClientRect().top + window.scrollY : 0), []);
  const rows = useVirtualizer(nodes, margin);
  useEffect(() => {
    if (toLatest === 0 || nodes.length === 0) return;
    rows.scrollToIndex(nodes.length - 1, { align: 'end' });
    // Heights measured on the way change the end: go there again once drawn.
    scrollToEnd();
    // eslint-disable-next-line react-hooks/exhaustive-deps -- only a new request moves the view
  }, [toLatest]);
  return (
    <div ref={list} data-testid="canvas-nodes" className="relative" style={{ height: rows.getTotalSize() }}>
      {rows.getVirtualItems().map((slot) => (
        <div
          key={slot.key}
          ref={rows.measureElement}
          data-index={slot.index}
          className="absolute inset-x-0 top-0 pb-2"
          style={{ transform: `translateY(${slot.start - margin}px)` }}
        >
          {draw(nodes[slot.index])}
        </div>
      ))}
    </div>
  );
}

function useVirtualizer(nodes: CanvasNode[], scrollMargin: number) {
  return useWindowVirtualizer({
    count: nodes.length,
    estimateSize: () => NODE_ESTIMATE,
    overscan: 6,
    scrollMargin,
    getItemKey: (index) => nodes[index].id,
  });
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

/**
 * What the chat's one live region says: "Answering…" while a sent prompt is
 * prepared and answered, then the answer's first line ("Answer ready" when it
 * has none to read).
 */
function useAnswerAnnouncement(answering: boolean, history: HistoryMessage[], reviewShown: boolean): string {
  const [said, setSaid] = useState('');
  const started = useRef<{ length: number } | null>(null);
  useEffect(() => {
    if (answering) {
      if (started.current === null) {
        started.current = { length: history.length };
        setSaid('Answering…');
      }
      return;
    }
    if (started.current === null) return;
    if (reviewShown) {
      // The prompt waits for the context review: no answer is coming yet.
      started.current = null;
      setSaid('');
      return;
    }
    const before = started.current.length;
    started.current = null;
    const answer = history.slice(before).findLast((message) => message.role === 'assistant');
    setSaid((answer && spokenFirstLine(answer.content)) || 'Answer ready');
  }, [answering, history, reviewShown]);
  return said;
}

export default function CanvasPage() {
  const canvas = useCanvas();
  const warmup = useRetrievalWarmup();
  const { state } = canvas;
  const { resolveIcon } = useSourceIcons();
  const content = useRef<HTMLDivElement>(null);
  const viewers = useAttachmentViewers();
  const [toLatest, setToLatest] = useState(0);
  const building = state.nodes.some((node) => node.props._isStreaming === true || node.props._isL1Placeholder === true);
  const thinkingShown = (state.isStreaming || state.isPreparing) && !building;
  useFollowStream(state.isStreaming, thinkingShown);
  const announcement = useAnswerAnnouncement(state.isStreaming || state.isPreparing, state.history, state.contextStatus === 'review');

  useEffect(() => {
    const load = (event: Event) => {
      const id = (event as CustomEvent<{ sessionId?: string }>).detail?.sessionId;
      if (!id) return;
      void canvas.loadSession(id).then((result) => {
        if (!result.success) return console.error('[CanvasPage] Failed to load session:', result.error);
        console.log('[CanvasPage] Session loaded successfully:', result.messageCount);
        // A conversation opens at its latest turn.
        setToLatest((n) => n + 1);
      });
    };
    const newChat = () => canvas.clear();
    window.addEventListener('canvas:load-session', load);
    window.addEventListener('canvas:new-chat', newChat);
    return () => {
      window.removeEventListener('canvas:load-session', load);
      window.removeEventListener('canvas:new-chat', newChat);
    };
  }, [canvas]);

  // The viewer and the preview do not outlive the page.
  useEffect(
    () => () => {
      useAttachmentViewers.getState().closeViewer();
      useAttachmentViewers.getState().closePreview();
    },
    [],
  );

  const submit = async (prompt: string): Promise<InputSubmitOutcome> => {
    const result = await canvas.submit(prompt);
    const notSent = !result.ok && NOT_SENT.some((cause) => result.errors.some((e) => e.startsWith(cause)));
    return { contextReview: result.contextReview === true, notSent };
  };

  const openAttachment = useCallback((attachment: PromptAttachment) => {
    const current = useAttachmentViewers.getState();
    if (current.isViewerOpen && current.viewingAttachment?.meta.id === attachment.id) current.closeViewer();
    else void current.openViewer(attachment.id);
  }, []);

  const empty = state.nodes.length === 0 && !state.isStreaming;
  const viewerOpen = viewers.isViewerOpen && viewers.viewingAttachment !== null;

  return (
    <SourceIconContext.Provider value={resolveIcon}>
      <div className={`transition-[margin] duration-200 ${viewerOpen ? 'mr-[400px] md:mr-[500px] lg:mr-[600px]' : ''}`}>
        <div ref={content} className="mx-auto flex flex-col gap-3 px-4 pb-32 pt-8" style={{ maxWidth: viewerOpen ? '48rem' : '56rem' }}>
          <h1 className="sr-only">Canvas</h1>
          {empty && (
            <div data-testid="canvas-empty" className="flex min-h-[50vh] flex-col items-center justify-center gap-2 text-center">
              <h2 className="text-3xl font-semibold">Kestrin</h2>
              <p className="text-muted-foreground">Just start typing</p>
              <p className="text-xs text-muted-foreground">Auto-Context will start as it learns on device.</p>
            </div>
          )}
          <NodeList
            nodes={state.nodes}
            toLatest={toLatest}
            draw={(node) => (
              <NodeView key={node.id} node={node} streaming={state.isStreaming} onAction={(action) => void canvas.submit(action)} onOpenAttachment={openAttachment} />
            )}
          />
          {thinkingShown && <ThinkingPanel steps={state.thinkingSteps} streaming={state.isStreaming} />}
        </div>
      </div>
      <div role="status" aria-live="polite" aria-atomic="true" className="sr-only" data-testid="chat-announcer">
        {announcement}
      </div>
      <SelectionMenu container={content} />
      <PromptInput
        isStreaming={state.isStreaming}
        isOnline={state.isOnline}
        reviewShown={state.contextStatus === 'review'}
        reviewPrompt={state.contextPrompt}
        reviewChunkCount={state.contextChunks.length}
        reviewPanel={
          <ContextReviewPanel
            chunks={state.contextChunks}
            query={state.contextPrompt ?? ''}
            onRemove={(id) => canvas.removeContextChunk(id)}
            onClearAll={() => canvas.clearAllContextChunks()}
            onCancel={() => canvas.cancelContextReview()}
          />
        }
        onSubmit={submit}
        onApprove={(text) => canvas.approveContext(text)}
        onAbort={() => canvas.abort()}
        onActivity={() => {
          warmup?.onInputActivity();
          // The answer renderer comes in its own chunk, not at start: fetched
          // once the user starts on a prompt (or when an answer is drawn).
          void loadMarkdownRenderer();
        }}
      />
      {viewerOpen && <AttachmentSideViewer content={viewers.viewingAttachment!} onClose={() => useAttachmentViewers.getState().closeViewer()} />}
      {viewers.isPreviewOpen && viewers.previewingAttachment && <AttachmentPreviewModal content={viewers.previewingAttachment} onClose={closePreview} />}
    </SourceIconContext.Provider>
  );
}

const closePreview = () => useAttachmentViewers.getState().closePreview();
