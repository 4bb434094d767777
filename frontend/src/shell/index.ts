// The page's bridge to its shell, chosen once at start.
import { ShellBridge } from './bridge';
import { MissingTransport, WebKitTransport, webkitHandler } from './webkit';

let bridge: ShellBridge | undefined;

export function shell(): ShellBridge {
  if (!bridge) {
    const handler = webkitHandler();
    bridge = new ShellBridge(handler ? new WebKitTransport(handler) : new MissingTransport());
    const own = bridge;
    window.__orbivelReceive = (batch) => own.receive(batch);
  }
  return bridge;
}

export { ShellBridge, Channel, presentationName, presentAttachment } from './bridge';
export type { Transport, BatchItem } from './bridge';
