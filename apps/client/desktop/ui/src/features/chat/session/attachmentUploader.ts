// Before a request with attachments: reuse the references the local store
// holds, send inline what the chosen provider cannot take as an upload, and
// upload the rest to the cloud service, recording each new reference.

import { errorText, invoke } from '../../../bridge/native';
import { fromBase64, multipartBody, shellFetch, type ShellResponse } from './shellHttp';

export interface PreUploadedRef {
  providerRef: string;
  expiresAt: string | null;
}

export const INLINE_REF = '__inline__';

const IMAGES = ['image/png', 'image/jpeg', 'image/gif', 'image/webp'];
const UPLOADABLE: Record<string, readonly string[]> = {
  openai: [...IMAGES, 'application/pdf'],
  gemini: [...IMAGES, 'application/pdf', 'text/plain', 'text/markdown', 'text/csv', 'text/html', 'application/json'],
  claude: [],
};

interface UploadInfo {
  id: string;
  originalFilename: string;
  mimeType: string;
  sizeBytes: number;
  cachedProviderRef: string | null;
}

export interface UploaderDeps {
  call?: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  post?: (method: string, url: string, headers: [string, string][], body: Uint8Array) => Promise<ShellResponse>;
}

function referenceOf(reply: Record<string, unknown>): string | undefined {
  for (const key of ['providerRef', 'uploadId', 'id']) {
    const value = reply[key];
    if (typeof value === 'string' && value !== '') return value;
  }
  return undefined;
}

export async function uploadAttachments(
  attachmentIds: string[],
  provider: string,
  quorvelUrl: string,
  token: string | null,
  deps: UploaderDeps = {},
): Promise<Record<string, PreUploadedRef>> {
  const call = deps.call ?? invoke;
  const post = deps.post ?? shellFetch;
  const refs: Record<string, PreUploadedRef> = {};
  if (attachmentIds.length === 0) return refs;
  const infos = await call<UploadInfo[]>('get_attachment_upload_info', { attachmentIds, provider });
  const accepted = UPLOADABLE[provider];
  for (const info of infos) {
    if (info.cachedProviderRef) {
      refs[info.id] = { providerRef: info.cachedProviderRef, expiresAt: null };
      continue;
    }
    if (accepted && !accepted.includes(info.mimeType)) {
      console.log(`[AttachmentUploader]   ${info.id}: ${info.mimeType} not supported by ${provider} upload — will use base64 inline`);
      refs[info.id] = { providerRef: INLINE_REF, expiresAt: null };
      continue;
    }
    try {
      const content = await call<{ data: string }>('get_attachment_content', { attachmentId: info.id });
      const form = multipartBody([
        { name: 'file', filename: info.originalFilename, type: info.mimeType, bytes: fromBase64(content.data) },
        { name: 'provider', value: provider },
      ]);
      const headers: [string, string][] = [['Content-Type', form.contentType]];
      if (token) headers.push(['Authorization', `Bearer ${token}`]);
      const response = await post('POST', `${quorvelUrl.replace(/\/+$/, '')}/upload`, headers, form.body);
      if (response.status < 200 || response.status > 299) throw new Error(`HTTP ${response.status}: ${response.text}`);
      let reply: Record<string, unknown> = {};
      try {
        const parsed: unknown = JSON.parse(response.text);
        if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) reply = parsed as Record<string, unknown>;
      } catch {
        /* no reference in it */
      }
      const providerRef = referenceOf(reply);
      if (!providerRef) throw new Error(`Upload response missing providerRef: ${JSON.stringify(reply)}`);
      const expiresAt = typeof reply.expiresAt === 'string' ? reply.expiresAt : null;
      await call('cache_provider_ref', { attachmentId: info.id, provider, providerRef, expiresAt });
      refs[info.id] = { providerRef, expiresAt };
    } catch (error) {
      console.warn(`[AttachmentUploader]   ${info.id}: upload FAILED — ${errorText(error)}`);
    }
  }
  console.log(`[AttachmentUploader] ${Object.keys(refs).length} prepared, ${attachmentIds.length - Object.keys(refs).length} left to the desktop program`);
  return refs;
}
