// Checks a file before it is kept: its size, its SHA-256 and, for an image, the dimensions read
// from its header. An image whose header cannot be read cannot be attached.
export const MAX_FILE_BYTES = 20_971_520;

export interface InspectedFile {
  id: string;
  name: string;
  mime: string;
  bytes: number;
  sha256: string;
  width: number;
  height: number;
}

const ascii = (bytes: Uint8Array, offset: number, text: string): boolean => {
  if (offset + text.length > bytes.length) return false;
  for (let i = 0; i < text.length; i += 1) {
    if (bytes[offset + i] !== text.charCodeAt(i)) return false;
  }
  return true;
};

const be16 = (b: Uint8Array, o: number): number => (b[o]! << 8) | b[o + 1]!;
const le16 = (b: Uint8Array, o: number): number => b[o]! | (b[o + 1]! << 8);
const le24 = (b: Uint8Array, o: number): number => b[o]! | (b[o + 1]! << 8) | (b[o + 2]! << 16);
const be32 = (b: Uint8Array, o: number): number =>
  ((b[o]! << 24) >>> 0) + (b[o + 1]! << 16) + (b[o + 2]! << 8) + b[o + 3]!;

const JPEG_FRAMES = new Set([192, 193, 194, 195, 197, 198, 199, 201, 202, 203, 205, 206, 207]);

function jpegDimensions(b: Uint8Array): { width: number; height: number } | undefined {
  if (b.length < 2 || b[0] !== 255 || b[1] !== 216) return undefined;
  let offset = 2;
  while (offset + 8 < b.length && b[offset] === 255) {
    while (offset < b.length && b[offset] === 255) offset += 1;
    if (offset >= b.length) return undefined;
    const marker = b[offset]!;
    offset += 1;
    if (marker === 217 || marker === 218) return undefined;
    if (marker === 1 || (marker >= 208 && marker <= 215)) continue;
    if (offset + 2 > b.length) return undefined;
    const length = be16(b, offset);
    if (length < 2 || offset + length > b.length) return undefined;
    if (JPEG_FRAMES.has(marker) && length >= 7) {
      return { height: be16(b, offset + 3), width: be16(b, offset + 5) };
    }
    offset += length;
  }
  return undefined;
}

function webpDimensions(b: Uint8Array): { width: number; height: number } | undefined {
  if (b.length < 30 || !ascii(b, 0, 'RIFF') || !ascii(b, 8, 'WEBP')) return undefined;
  if (ascii(b, 12, 'VP8X')) return { width: 1 + le24(b, 24), height: 1 + le24(b, 27) };
  if (ascii(b, 12, 'VP8L') && b[20] === 47) {
    return {
      width: 1 + ((b[21]! | (b[22]! << 8)) & 16383),
      height: 1 + (((b[22]! >> 6) | (b[23]! << 2) | (b[24]! << 10)) & 16383),
    };
  }
  if (ascii(b, 12, 'VP8 ') && b[23] === 157 && b[24] === 1 && b[25] === 42) {
    return { width: le16(b, 26) & 16383, height: le16(b, 28) & 16383 };
  }
  return undefined;
}

// The width and height an image's header states; throws for any other type or header.
export function imageDimensions(bytes: Uint8Array, mime: string): { width: number; height: number } {
  let found: { width: number; height: number } | undefined;
  if (mime === 'image/png') {
    if (bytes.length >= 24 && bytes[0] === 137 && ascii(bytes, 1, 'PNG') && ascii(bytes, 12, 'IHDR')) {
      found = { width: be32(bytes, 16), height: be32(bytes, 20) };
    }
  } else if (mime === 'image/gif') {
    if (bytes.length >= 10 && (ascii(bytes, 0, 'GIF87a') || ascii(bytes, 0, 'GIF89a'))) {
      found = { width: le16(bytes, 6), height: le16(bytes, 8) };
    }
  } else if (mime === 'image/jpeg') {
    found = jpegDimensions(bytes);
  } else if (mime === 'image/webp') {
    found = webpDimensions(bytes);
  }
  if (!found) throw new Error('Image metadata unavailable');
  return found;
}

export async function sha256Hex(bytes: Uint8Array): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes as BufferSource));
  return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
}

export async function inspectFile(id: string, name: string, mime: string, blob: Blob): Promise<InspectedFile> {
  if (blob.size > MAX_FILE_BYTES) throw new Error('File exceeds private-copy bound');
  const bytes = new Uint8Array(await blob.arrayBuffer());
  const sha256 = await sha256Hex(bytes);
  let width = 0;
  let height = 0;
  if (mime.startsWith('image/')) ({ width, height } = imageDimensions(bytes, mime));
  return { id, name, mime, bytes: blob.size, sha256, width, height };
}

// "2 KB" for 1,025 bytes: kilobytes rounded up.
export function sizeInKb(bytes: number): string {
  return `${Math.ceil(bytes / 1024)} KB`;
}
