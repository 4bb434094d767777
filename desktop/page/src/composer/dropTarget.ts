// Files dropped on the window or pasted from the desktop's clipboard, for one mounted composer:
// the shell reports a drop by its paths and window position, and reads the files for the page.
import type { DragDrop } from '../shell/bridge';

export const DROP_FAILED = 'Can’t add these files. Drop them onto the message again.';
export const PASTE_FAILED = 'Can’t read this attachment. Use the file picker or try copying it again.';

interface ShellFile {
  name: string;
  mimeType: string;
  bytes: ArrayLike<number>;
}

export interface DropShell {
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  scaleFactor(): Promise<number>;
  onDragDrop(handler: (drop: DragDrop) => void): Promise<() => void>;
}

export interface DropTargetOptions {
  shell: DropShell;
  // A guard that holds while the same selection stays and files may be added.
  capture: () => () => boolean;
  attach: (files: File[]) => void | Promise<void>;
  // Whether a point of the window (CSS pixels) lies in this composer's form, outside any inert
  // region.
  target: (x: number, y: number) => boolean;
  // The alert under the text; undefined clears it.
  error: (sentence: string | undefined) => void;
}

function browserFile(entry: ShellFile): File {
  return new File([Uint8Array.from(entry.bytes)], entry.name, { type: entry.mimeType });
}

function shellFiles(value: unknown): ShellFile[] {
  if (!Array.isArray(value)) throw new Error('Invalid files');
  return value.map((entry) => {
    const file = entry as Partial<ShellFile>;
    if (typeof file.name !== 'string' || typeof file.mimeType !== 'string' || !file.bytes) throw new Error('Invalid file');
    return file as ShellFile;
  });
}

export class DropTarget {
  private stop: (() => void) | undefined;
  private closed = false;

  constructor(private readonly options: DropTargetOptions) {
    void options.shell.onDragDrop((drop) => void this.drop(drop)).then((stop) => {
      // Closed while the listener was being installed: it stops at once.
      if (this.closed) stop();
      else this.stop = stop;
    });
  }

  close(): void {
    this.closed = true;
    this.stop?.();
    this.stop = undefined;
  }

  private async drop(drop: DragDrop): Promise<void> {
    if (this.closed || !Array.isArray(drop?.paths)) return;
    const holds = this.options.capture();
    let scale = 1;
    try {
      scale = (await this.options.shell.scaleFactor()) || 1;
    } catch {
      scale = 1;
    }
    const x = Number(drop.position?.x ?? NaN) / scale;
    const y = Number(drop.position?.y ?? NaN) / scale;
    if (!holds() || !this.options.target(x, y)) return;
    try {
      const files = shellFiles(await this.options.shell.invoke('desktop_read_dropped_files', { paths: drop.paths }));
      if (!holds()) return;
      this.options.error(undefined);
      await this.options.attach(files.map(browserFile));
    } catch {
      if (holds()) this.options.error(DROP_FAILED);
    }
  }

  // The desktop's clipboard, for a paste that carried neither files nor text.
  async paste(): Promise<void> {
    const holds = this.options.capture();
    try {
      const read = (await this.options.shell.invoke('desktop_read_clipboard')) as {
        files?: unknown;
        image?: ArrayLike<number> | null;
      };
      const files = read?.files ? shellFiles(read.files).map(browserFile) : [];
      if (read?.image && read.image.length > 0) {
        files.push(new File([Uint8Array.from(read.image)], 'clipboard.png', { type: 'image/png' }));
      }
      if (!holds() || files.length === 0) return;
      this.options.error(undefined);
      await this.options.attach(files);
    } catch {
      if (holds()) this.options.error(PASTE_FAILED);
    }
  }
}
