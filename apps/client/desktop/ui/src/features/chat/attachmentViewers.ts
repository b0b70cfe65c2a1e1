// The attachment shown in the side viewer (from a sent prompt's pill) and the
// one shown in the preview modal (from a draft chip). Both load the content
// from the program; a failed load leaves them closed.

import { create } from 'zustand';
import { errorText, invoke } from '../../bridge/native';
import { trackEvent } from '../../services/analytics/telemetry';
import type { AttachmentRecord } from './types';

export interface AttachmentContent {
  meta: AttachmentRecord & { originalFilename: string; mimeType: string; sizeBytes: number; fileType: string };
  data: string;
}

export interface AttachmentViewerState {
  viewingAttachment: AttachmentContent | null;
  isViewerOpen: boolean;
  previewingAttachment: AttachmentContent | null;
  isPreviewOpen: boolean;
  openViewer(id: string): Promise<void>;
  closeViewer(): void;
  openPreview(id: string): Promise<void>;
  closePreview(): void;
}

function readContent(value: unknown): AttachmentContent | null {
  const content = value as Partial<AttachmentContent> | null;
  if (!content || typeof content.data !== 'string' || !content.meta || typeof content.meta.id !== 'string') return null;
  const meta = content.meta;
  return {
    data: content.data,
    meta: {
      ...meta,
      originalFilename: typeof meta.originalFilename === 'string' ? meta.originalFilename : meta.id,
      mimeType: typeof meta.mimeType === 'string' ? meta.mimeType : 'application/octet-stream',
      sizeBytes: typeof meta.sizeBytes === 'number' ? meta.sizeBytes : 0,
      fileType: typeof meta.fileType === 'string' ? meta.fileType : 'unknown',
    },
  };
}

// Only the latest request of each place is shown.
let viewerRequest = 0;
let previewRequest = 0;

async function load(id: string, prefix: string): Promise<AttachmentContent | null> {
  try {
    const content = readContent(await invoke('get_attachment_content', { attachmentId: id }));
    if (!content) console.error(`[${prefix}] Failed to load attachment:`, id, 'unreadable content');
    return content;
  } catch (error) {
    console.error(`[${prefix}] Failed to load attachment:`, id, errorText(error));
    return null;
  }
}

export const useAttachmentViewers = create<AttachmentViewerState>()((set, get) => ({
  viewingAttachment: null,
  isViewerOpen: false,
  previewingAttachment: null,
  isPreviewOpen: false,
  async openViewer(id) {
    const request = ++viewerRequest;
    const content = await load(id, 'AttachmentViewer');
    if (request !== viewerRequest || !content) return;
    set({ viewingAttachment: content, isViewerOpen: true });
    trackEvent('Attachment Viewer Opened', { file_type: content.meta.fileType });
  },
  closeViewer() {
    viewerRequest++;
    if (!get().isViewerOpen) return;
    set({ viewingAttachment: null, isViewerOpen: false });
    trackEvent('Attachment Viewer Closed');
  },
  async openPreview(id) {
    const request = ++previewRequest;
    const content = await load(id, 'AttachmentPreview');
    if (request !== previewRequest || !content) return;
    set({ previewingAttachment: content, isPreviewOpen: true });
    trackEvent('Attachment Preview Modal Opened', { file_type: content.meta.fileType });
  },
  closePreview() {
    previewRequest++;
    if (!get().isPreviewOpen) return;
    set({ previewingAttachment: null, isPreviewOpen: false });
    trackEvent('Attachment Preview Modal Closed');
  },
}));
