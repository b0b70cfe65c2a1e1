// What an attachment looks like when opened: in the side viewer (a sent
// prompt's attachment) or in the preview modal (a draft). Pictures, PDF and
// text are shown; office files and anything else offer a download.

import { useEffect, useRef } from 'react';
import { DownloadIcon, XIcon } from '../../ui/icons';
import { trackEvent } from '../../services/analytics/telemetry';
import { base64Text, dataAddress, officeName, previewKind } from './attachmentFormat';
import type { AttachmentContent } from './attachmentViewers';
import { fileKind } from './components/answerText';
import { FileTypeIcon } from './components/UserPrompt';

/** The side viewer's width: 600 px on large windows, 500 on medium, 400 otherwise. */
export const VIEWER_WIDTH_CLASS = 'w-[400px] md:w-[500px] lg:w-[600px]';

function download(content: AttachmentContent) {
  const link = document.createElement('a');
  link.href = dataAddress(content.meta.mimeType, content.data);
  link.download = content.meta.originalFilename;
  link.rel = 'noopener';
  document.body.appendChild(link);
  link.click();
  link.remove();
  trackEvent('Attachment Downloaded', { file_type: content.meta.fileType });
}

/** The embedded document: a picture, a PDF or the text itself. */
function DocumentView({ content }: { content: AttachmentContent }) {
  const kind = fileKind(content.meta.fileType);
  if (kind === 'image') {
    const mime = content.meta.mimeType.startsWith('image/') ? content.meta.mimeType : 'image/png';
    return <img src={dataAddress(mime, content.data)} alt={content.meta.originalFilename} className="mx-auto max-h-full max-w-full object-contain" />;
  }
  if (kind === 'pdf') {
    // Always shown as a PDF, whatever type the record claims.
    return <iframe title={content.meta.originalFilename} src={dataAddress('application/pdf', content.data)} className="h-full w-full border-0" />;
  }
  return (
    <pre className="h-full overflow-auto whitespace-pre-wrap break-words p-4 text-xs" data-testid="attachment-text">
      {base64Text(content.data)}
    </pre>
  );
}

function NotPreviewable({ content }: { content: AttachmentContent }) {
  const office = previewKind(content.meta.fileType) === 'office';
  return (
    <div className="flex h-full flex-col items-center justify-center gap-2 p-6 text-center">
      <span className="scale-[2]">
        <FileTypeIcon kind={fileKind(content.meta.fileType)} />
      </span>
      <p className="mt-4 font-medium">{office ? officeName(content.meta.fileType) : 'File Preview'}</p>
      <p className="text-sm text-muted-foreground">{office ? 'Preview not available' : 'Preview not available for this file type'}</p>
      <p className="text-sm">{content.meta.originalFilename}</p>
      <button type="button" className="mt-2 inline-flex items-center gap-1 rounded-md border px-3 py-1.5 text-sm hover:bg-muted" onClick={() => download(content)}>
        <DownloadIcon /> Download File
      </button>
    </div>
  );
}

export function AttachmentBody({ content }: { content: AttachmentContent }) {
  return previewKind(content.meta.fileType) === 'document' ? <DocumentView content={content} /> : <NotPreviewable content={content} />;
}

export function AttachmentSideViewer({ content, onClose }: { content: AttachmentContent; onClose(): void }) {
  const panel = useRef<HTMLElement>(null);
  useEffect(() => panel.current?.focus(), [content]);
  const previewable = previewKind(content.meta.fileType) === 'document';
  return (
    <>
      {/* A press beside the panel closes it; Escape does the same from the keyboard. */}
      {/* eslint-disable-next-line jsx-a11y-x/click-events-have-key-events, jsx-a11y-x/no-static-element-interactions */}
      <div data-testid="viewer-backdrop" className="fixed inset-0 z-30" onClick={onClose} />
      {/* Escape pressed inside the panel closes it. */}
      {/* eslint-disable-next-line jsx-a11y-x/no-noninteractive-element-interactions */}
      <aside
        ref={panel}
        tabIndex={-1}
        aria-label="Attachment viewer"
        className={`fixed inset-y-0 right-0 z-40 flex flex-col border-l bg-background shadow-xl outline-none ${VIEWER_WIDTH_CLASS}`}
        onKeyDown={(event) => {
          if (event.key === 'Escape') {
            event.stopPropagation();
            onClose();
          }
        }}
      >
        <header className="flex items-center gap-2 border-b p-3">
          <FileTypeIcon kind={fileKind(content.meta.fileType)} />
          <span className="flex-1 truncate text-sm font-medium">{content.meta.originalFilename}</span>
          {previewable && (
            <button type="button" aria-label="Download" className="rounded p-1 hover:bg-muted" onClick={() => download(content)}>
              <DownloadIcon />
            </button>
          )}
          <button type="button" aria-label="Close viewer" className="rounded p-1 hover:bg-muted" onClick={onClose}>
            <XIcon />
          </button>
        </header>
        <div className="min-h-0 flex-1 overflow-y-auto">
          <AttachmentBody content={content} />
        </div>
      </aside>
    </>
  );
}

export function AttachmentPreviewModal({ content, onClose }: { content: AttachmentContent; onClose(): void }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onClose();
    };
    const overflow = document.body.style.overflow;
    document.body.style.overflow = 'hidden';
    window.addEventListener('keydown', onKey);
    box.current?.focus();
    return () => {
      window.removeEventListener('keydown', onKey);
      document.body.style.overflow = overflow;
    };
  }, [onClose]);
  return (
    // A press on the backdrop closes the preview; Escape does the same from the keyboard.
    // eslint-disable-next-line jsx-a11y-x/click-events-have-key-events, jsx-a11y-x/no-static-element-interactions
    <div
      data-testid="preview-backdrop"
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/50 backdrop-blur-sm"
      onClick={(event) => event.target === event.currentTarget && onClose()}
    >
      <div
        ref={box}
        tabIndex={-1}
        role="dialog"
        aria-modal="true"
        aria-label={content.meta.originalFilename}
        className="flex h-[85vh] w-[90vw] max-w-5xl flex-col overflow-hidden rounded-xl bg-background shadow-2xl outline-none"
        style={{ maxWidth: '64rem' }}
      >
        <div className="flex items-center justify-end border-b p-2">
          <button type="button" aria-label="Close preview" className="rounded p-1 hover:bg-muted" onClick={onClose}>
            <XIcon />
          </button>
        </div>
        <div className="min-h-0 flex-1 overflow-y-auto">
          <AttachmentBody content={content} />
        </div>
      </div>
    </div>
  );
}
