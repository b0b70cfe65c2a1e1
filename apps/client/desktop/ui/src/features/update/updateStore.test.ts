import { describe, expect, it } from 'vitest';
import { downloadPageUrl } from './UpdateNotification';
import { formatSize, storeStateFor } from './updateStore';

describe('update card pieces', () => {
  it.each([
    [5, '5 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1_048_575, '1024.0 KB'],
    [1_048_576, '1.0 MB'],
    [1_073_741_823, '1024.0 MB'],
    [1_073_741_824, '1.00 GB'],
    [5_905_580_032, '5.50 GB'],
  ])('%i bytes read %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it.each([
    ['Idle', 'idle'],
    ['Downloading', 'downloading'],
    ['Error', 'error'],
    ['error', null],
    ['toString', null],
    [3, null],
    [{ state: 'Ready' }, null],
  ])('the program state %j sets %j', (payload, state) => {
    expect(storeStateFor(payload)).toBe(state);
  });

  it.each([
    ['Win32', 'https://updates.example/downloads/latest/Kestrin-latest-setup.exe'],
    ['MacIntel', 'https://updates.example/downloads/latest/Kestrin-latest.dmg'],
    ['Linux x86_64', 'https://updates.example/downloads/latest/Kestrin-latest-linux-x86_64.tar.gz'],
  ])('the download page for %s', (platform, url) => {
    expect(downloadPageUrl(platform, 'https://updates.example/')).toBe(url);
  });
});
