// The page's bridge to its shell, chosen once at start: WebKitGTK's script messages inside the
// desktop's window, or the test bridge's socket when the page's start names one.
import { ShellBridge } from './bridge';
import { SocketTransport, bridgeSocketUrl } from './socket';
import { MissingTransport, WebKitTransport, webkitHandler } from './webkit';

let bridge: ShellBridge | undefined;

export function shell(): ShellBridge {
  if (!bridge) {
    const handler = webkitHandler();
    bridge = new ShellBridge(handler ? new WebKitTransport(handler) : new MissingTransport());
    const own = bridge;
    window.__orbivelReceive = (batch) => own.receive(batch);
    const socket = handler ? undefined : bridgeSocketUrl();
    if (socket) {
      own.setTransport(new SocketTransport(new WebSocket(socket), (batch) => own.receive(batch)));
    }
  }
  return bridge;
}

export { ShellBridge, Channel, presentationName, presentAttachment } from './bridge';
export type { Transport, BatchItem } from './bridge';
export { ShellError } from './errors';
