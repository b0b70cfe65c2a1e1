// A request made by the desktop program's HTTP client rather than by the web
// view: the page hands over the method, address, headers and body bytes and
// reads the answer's head, then its body piece by piece.

import { invoke } from '../../../bridge/native';

export interface ShellResponse {
  status: number;
  headers: [string, string][];
  text: string;
}

function base64(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

export function fromBase64(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export async function shellFetch(method: string, url: string, headers: [string, string][], body?: Uint8Array): Promise<ShellResponse> {
  const rid = await invoke<number>('plugin:http|fetch', {
    clientConfig: { method, url, headers, ...(body ? { data: base64(body) } : {}) },
  });
  const head = await invoke<{ status: number; headers: [string, string][]; rid: number }>('plugin:http|fetch_send', { rid });
  const decoder = new TextDecoder();
  let text = '';
  for (;;) {
    const piece = await invoke<{ data: string; done: boolean }>('plugin:http|fetch_read_body', { rid: head.rid });
    text += decoder.decode(fromBase64(piece.data), { stream: !piece.done });
    if (piece.done) break;
  }
  return { status: head.status, headers: head.headers, text };
}

/** A multipart/form-data body of named parts, in order. */
export function multipartBody(parts: ({ name: string; value: string } | { name: string; filename: string; type: string; bytes: Uint8Array })[]): {
  contentType: string;
  body: Uint8Array;
} {
  const boundary = `----kestrin-${crypto.randomUUID()}`;
  const encoder = new TextEncoder();
  const chunks: Uint8Array[] = [];
  const quoted = (text: string) => text.replace(/"/g, '%22').replace(/\r/g, '%0D').replace(/\n/g, '%0A');
  for (const part of parts) {
    if ('bytes' in part) {
      chunks.push(
        encoder.encode(
          `--${boundary}\r\nContent-Disposition: form-data; name="${quoted(part.name)}"; filename="${quoted(part.filename)}"\r\nContent-Type: ${part.type.replace(/[\r\n]/g, '')}\r\n\r\n`,
        ),
      );
      chunks.push(part.bytes);
      chunks.push(encoder.encode('\r\n'));
    } else {
      chunks.push(encoder.encode(`--${boundary}\r\nContent-Disposition: form-data; name="${quoted(part.name)}"\r\n\r\n${part.value}\r\n`));
    }
  }
  chunks.push(encoder.encode(`--${boundary}--\r\n`));
  const body = new Uint8Array(chunks.reduce((size, chunk) => size + chunk.length, 0));
  let at = 0;
  for (const chunk of chunks) {
    body.set(chunk, at);
    at += chunk.length;
  }
  return { contentType: `multipart/form-data; boundary=${boundary}`, body };
}
