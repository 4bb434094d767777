import { Blob as NodeBlob } from 'node:buffer';
import { describe, expect, it } from 'vitest';
import { imageDimensions, inspectFile, sha256Hex, sizeInKb } from '../../src/attachments/inspect';
import { blobTypeFor } from '../../src/attachments/reader';
import { PrivateFileStore } from '../../src/attachments/store';

const bytes = (length: number, at: Record<number, number | string> = {}): Uint8Array => {
  const out = new Uint8Array(length);
  for (const [offset, value] of Object.entries(at)) {
    if (typeof value === 'number') out[Number(offset)] = value;
    else for (let i = 0; i < value.length; i += 1) out[Number(offset) + i] = value.charCodeAt(i);
  }
  return out;
};

// A PNG header of the given size: signature, IHDR, big-endian width and height.
export function pngHeader(width: number, height: number): Uint8Array {
  const out = bytes(33, { 0: 137, 1: 'PNG', 12: 'IHDR' });
  new DataView(out.buffer).setUint32(16, width);
  new DataView(out.buffer).setUint32(20, height);
  return out;
}

describe('imageDimensions', () => {
  const cases: Array<[string, string, Uint8Array, { width: number; height: number } | undefined]> = [
    ['png', 'image/png', pngHeader(640, 480), { width: 640, height: 480 }],
    ['png too short', 'image/png', pngHeader(1, 1).subarray(0, 23), undefined],
    ['png without IHDR', 'image/png', bytes(24, { 0: 137, 1: 'PNG', 12: 'IDAT' }), undefined],
    ['gif89a', 'image/gif', bytes(10, { 0: 'GIF89a', 6: 0x2c, 7: 0x01, 8: 0xc8, 9: 0x00 }), { width: 300, height: 200 }],
    ['gif of another version', 'image/gif', bytes(10, { 0: 'GIF90a' }), undefined],
    // SOI, a padded APP0 of length 4, fill bytes, SOF2 with height 0x0102 and width 0x0304.
    [
      'jpeg',
      'image/jpeg',
      bytes(30, { 0: 255, 1: 216, 2: 255, 3: 224, 4: 0, 5: 4, 8: 255, 9: 255, 10: 194, 11: 0, 12: 11, 13: 8, 14: 1, 15: 2, 16: 3, 17: 4 }),
      { width: 772, height: 258 },
    ],
    ['jpeg ends before a frame', 'image/jpeg', bytes(30, { 0: 255, 1: 216, 2: 255, 3: 218 }), undefined],
    ['webp VP8X', 'image/webp', bytes(30, { 0: 'RIFF', 8: 'WEBP', 12: 'VP8X', 24: 0x3f, 25: 0x01, 26: 0x00, 27: 0xef, 28: 0x00, 29: 0x00 }), { width: 320, height: 240 }],
    // 14-bit fields: width-1 = 99, height-1 = 49.
    ['webp VP8L', 'image/webp', bytes(30, { 0: 'RIFF', 8: 'WEBP', 12: 'VP8L', 20: 47, 21: 99, 22: (49 & 3) << 6, 23: 49 >> 2, 24: 0 }), { width: 100, height: 50 }],
    ['webp VP8', 'image/webp', bytes(30, { 0: 'RIFF', 8: 'WEBP', 12: 'VP8 ', 23: 157, 24: 1, 25: 42, 26: 0x40, 27: 0xc1, 28: 0x20, 29: 0 }), { width: 0x0140, height: 32 }],
    ['webp without its signature', 'image/webp', bytes(30, { 0: 'RIFF', 8: 'WEBP', 12: 'VP8 ' }), undefined],
    ['svg', 'image/svg+xml', new TextEncoder().encode('<svg width="10" height="10"/>'), undefined],
    ['bmp', 'image/bmp', bytes(30, { 0: 'BM' }), undefined],
  ];
  it.each(cases)('%s', (_name, mime, header, expected) => {
    if (expected) expect(imageDimensions(header, mime)).toEqual(expected);
    else expect(() => imageDimensions(header, mime)).toThrow('Image metadata unavailable');
  });
});

describe('inspectFile', () => {
  it('gives the digest and dimensions, and refuses what cannot be copied', async () => {
    const png = pngHeader(2, 3);
    const file = await inspectFile('f-1', 'a.png', 'image/png', new Blob([png as BlobPart]));
    expect(file).toEqual({ id: 'f-1', name: 'a.png', mime: 'image/png', bytes: 33, sha256: await sha256Hex(png), width: 2, height: 3 });
    expect(await sha256Hex(new TextEncoder().encode('abc'))).toBe(
      'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad',
    );
    const text = await inspectFile('f-2', 'a.txt', 'text/plain', new Blob(['hello']));
    expect([text.width, text.height, text.bytes]).toEqual([0, 0, 5]);
    await expect(inspectFile('f-3', 'big.bin', 'text/plain', new Blob([new Uint8Array(20_971_521)]))).rejects.toThrow(
      'File exceeds private-copy bound',
    );
    await expect(inspectFile('f-4', 'a.svg', 'image/svg+xml', new Blob(['<svg/>']))).rejects.toThrow(
      'Image metadata unavailable',
    );
  });

  it('shows sizes in kilobytes rounded up', () => {
    expect(sizeInKb(1025)).toBe('2 KB');
    expect(sizeInKb(1024)).toBe('1 KB');
  });
});

describe('PrivateFileStore', () => {
  it('keeps, reads and removes private copies', async () => {
    const store = new PrivateFileStore();
    const key = PrivateFileStore.key('local', 'f-1');
    expect(key).toBe('local:f-1');
    // Node's Blob: the database clones what it keeps, as a browser's does.
    await store.put(key, new NodeBlob(['hello'], { type: 'text/plain' }) as unknown as Blob);
    const copy = await store.get(key);
    expect(copy?.size).toBe(5);
    expect(await copy!.text()).toBe('hello');
    expect(await store.get('local:other')).toBeUndefined();
    await store.remove(key);
    expect(await store.get(key)).toBeUndefined();
  });
});

describe('blobTypeFor', () => {
  it('keeps only the preview image types', () => {
    for (const mime of ['image/png', 'image/jpeg', 'image/webp', 'image/gif']) expect(blobTypeFor(mime)).toBe(mime);
    for (const mime of ['text/html', 'text/plain', 'image/svg+xml', 'application/xhtml+xml']) {
      expect(blobTypeFor(mime)).toBe('application/octet-stream');
    }
  });
});
