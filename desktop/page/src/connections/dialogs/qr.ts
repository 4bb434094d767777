// A pairing invitation as a QR code image: error correction M, a quiet zone of four modules and
// six pixels per module, dark modules black on white, as a PNG data URL. The symbol comes from
// the qrcode package; the PNG is written here so the image is the same in every page and test
// (no canvas needed).
import QRCode from 'qrcode';

export const QUIET_MODULES = 4;
export const MODULE_PIXELS = 6;

// Built on the first image, not while the page's script starts.
let crcTable: Uint32Array | undefined;

function crcTableOnce(): Uint32Array {
  if (crcTable) return crcTable;
  crcTable = new Uint32Array(256);
  for (let n = 0; n < 256; n += 1) {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crcTable[n] = c >>> 0;
  }
  return crcTable;
}

function crc32(bytes: Uint8Array): number {
  const table = crcTableOnce();
  let c = 0xffffffff;
  for (const byte of bytes) c = table[(c ^ byte) & 0xff]! ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function adler32(bytes: Uint8Array): number {
  let a = 1;
  let b = 0;
  for (const byte of bytes) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return ((b << 16) | a) >>> 0;
}

function u32(out: number[], value: number): void {
  out.push((value >>> 24) & 0xff, (value >>> 16) & 0xff, (value >>> 8) & 0xff, value & 0xff);
}

function chunk(out: number[], type: string, data: Uint8Array): void {
  const body = new Uint8Array(4 + data.length);
  for (let n = 0; n < 4; n += 1) body[n] = type.charCodeAt(n);
  body.set(data, 4);
  u32(out, data.length);
  for (const byte of body) out.push(byte);
  u32(out, crc32(body));
}

// A one-bit greyscale PNG (0 = black) with its pixel rows in stored (uncompressed) deflate
// blocks: the image is small, and the code stays short and exact.
function png(width: number, height: number, dark: (x: number, y: number) => boolean): Uint8Array {
  const rowBytes = Math.ceil(width / 8);
  const raw = new Uint8Array(height * (rowBytes + 1));
  for (let y = 0; y < height; y += 1) {
    const row = y * (rowBytes + 1);
    raw[row] = 0; // no filter
    for (let x = 0; x < width; x += 1) {
      if (!dark(x, y)) raw[row + 1 + (x >> 3)]! |= 0x80 >> (x & 7);
    }
  }
  const zlib: number[] = [0x78, 0x01];
  for (let offset = 0; offset < raw.length || offset === 0; offset += 65535) {
    const size = Math.min(65535, raw.length - offset);
    const last = offset + size >= raw.length ? 1 : 0;
    zlib.push(last, size & 0xff, size >> 8, ~size & 0xff, (~size >> 8) & 0xff);
    for (let n = 0; n < size; n += 1) zlib.push(raw[offset + n]!);
    if (last) break;
  }
  u32(zlib, adler32(raw));
  const header = new Uint8Array(13);
  const view = new DataView(header.buffer);
  view.setUint32(0, width);
  view.setUint32(4, height);
  header.set([1, 0, 0, 0, 0], 8); // bit depth 1, greyscale, deflate, no filter, no interlace
  const out: number[] = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  chunk(out, 'IHDR', header);
  chunk(out, 'IDAT', Uint8Array.from(zlib));
  chunk(out, 'IEND', new Uint8Array(0));
  return Uint8Array.from(out);
}

function base64(bytes: Uint8Array): string {
  let text = '';
  for (let n = 0; n < bytes.length; n += 0x8000) {
    text += String.fromCharCode(...bytes.subarray(n, n + 0x8000));
  }
  return btoa(text);
}

// The modules of the symbol, row by row (true = dark).
export function qrModules(text: string): { size: number; dark: (x: number, y: number) => boolean } {
  const symbol = QRCode.create(text, { errorCorrectionLevel: 'M' });
  const { size, data } = symbol.modules;
  return { size, dark: (x, y) => data[y * size + x] === 1 };
}

export function qrImage(text: string): string {
  const { size, dark } = qrModules(text);
  const side = (size + 2 * QUIET_MODULES) * MODULE_PIXELS;
  const bytes = png(side, side, (x, y) => {
    const mx = Math.floor(x / MODULE_PIXELS) - QUIET_MODULES;
    const my = Math.floor(y / MODULE_PIXELS) - QUIET_MODULES;
    return mx >= 0 && my >= 0 && mx < size && my < size && dark(mx, my);
  });
  return `data:image/png;base64,${base64(bytes)}`;
}
