// The computer's workbench alone in the page, for the browser tests: the real module,
// controllers and views on this computer's real agent through the desktop's commands. The test
// reaches the client through window.__workbench to open a workspace and to read what the page
// sent.
import { render } from 'solid-js/web';
import { loadClientModule } from '../../../src/app/modules';
import { AttachmentHost } from '../../../src/attachments/reader';
import { UploadHost } from '../../../src/attachments/uploads';
import { createComputerConnector } from '../../../src/connection';
import { shell } from '../../../src/shell';
import { WorkbenchScreens } from '../../../src/workbench/Workbench';
import '../../../src/styles/index.css';

type Client = NonNullable<ReturnType<ReturnType<typeof createComputerConnector>['sessionClient']>>;

const api = {
  client: undefined as Client | undefined,
  // The agent and session commands the page sent, in order.
  sent: [] as Array<Record<string, unknown>>,
  // The attachment requests the upload host made, in order.
  transfers: [] as Array<Record<string, unknown>>,
  // The names of the shell commands the page called, in order.
  commands: [] as string[],
  holdTurns: false,

  async real(workspace: string): Promise<string> {
    const module = await loadClientModule();
    const bridge = shell();
    const invoke = bridge.invoke.bind(bridge);
    bridge.invoke = ((command, args) => {
      api.commands.push(command);
      return invoke(command, args);
    }) as typeof bridge.invoke;
    const connector = createComputerConnector();
    await connector.connect(1, 'local');
    const client = connector.sessionClient()!;
    api.client = client;
    const deadline = Date.now() + 30_000;
    while (!client.hasCurrentSummaries() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    const opened = (await client.openWorkspace(workspace)) as { id?: string; workspace_id?: string };
    const create = client.createSessionWithIdentity.bind(client);
    client.createSessionWithIdentity = (request, commandId, signal) => {
      api.sent.push({ method: 'session.create', session_id: request.sessionId, command_id: commandId });
      return create(request, commandId, signal);
    };
    const turn = client.sendTurn.bind(client);
    client.sendTurn = (request) => {
      api.sent.push({
        method: 'turn.start',
        session_id: request.sessionId,
        command_id: request.commandId,
        text: request.text,
        attachments: request.attachments ?? [],
      });
      // A held turn never leaves the page, as when its acknowledgement is lost on the way back.
      if (api.holdTurns) return new Promise<string>(() => {});
      return turn(request);
    };
    const begin = client.beginAttachmentUpload.bind(client);
    client.beginAttachmentUpload = (sessionId, file, options) => {
      api.transfers.push({ method: 'POST', session_id: sessionId, idempotency_key: options.idempotencyKey, ...file });
      return begin(sessionId, file, options);
    };
    const write = client.writeAttachmentContent.bind(client);
    client.writeAttachmentContent = (sessionId, attachmentId, bytes, options) => {
      const record: Record<string, unknown> = { method: 'PUT', session_id: sessionId, attachment_id: attachmentId, bytes: bytes.length };
      api.transfers.push(record);
      const started = performance.now();
      return write(sessionId, attachmentId, bytes, options).finally(() => (record.ms = performance.now() - started));
    };
    const root = document.getElementById('app')!;
    root.replaceChildren();
    root.style.height = '100vh';
    render(
      () => (
        <WorkbenchScreens
          module={module}
          profileId="local"
          name="This computer"
          client={client}
          subscribeClient={(callback) => connector.subscribeClient(callback)}
          back={() => {}}
        />
      ),
      root,
    );
    return String(opened.id ?? opened.workspace_id);
  },

  // One attachment of `size` bytes up through the upload host and down through the reader, on a
  // session of its own: the wall time of each way, for the transfer benchmark.
  async transfer(workspaceId: string, size: number, round: number): Promise<{ upload: number; download: number }> {
    const client = api.client!;
    const module = await loadClientModule();
    const sessionId = `s-bench-${round}`;
    await client.createSessionWithIdentity({ sessionId, workspaceId, harness: 'fake' }, `bench-${round}`);
    for (let tries = 0; !client.summaries().some((s) => s.session_id === sessionId); tries += 1) {
      if (tries > 600) throw new Error('no bench session');
      await new Promise((r) => setTimeout(r, 50));
    }
    const content = new Uint8Array(size);
    for (let i = 0; i < size; i += 1) content[i] = 97 + (i % 26);
    const key = JSON.stringify(['bench', sessionId]);
    const kept = new Map<string, string>();
    const uploads = new UploadHost({
      module,
      scope: 'bench',
      client: () => api.client,
      composerKey: () => key,
      storage: { getItem: (k) => kept.get(k) ?? null, setItem: (k, v) => void kept.set(k, v) },
    });
    uploads.setSource({
      key,
      session_id: sessionId,
      is_draft: false,
      connected: true,
      can_edit: true,
      supported: true,
      mime_types: ['text/plain'],
      max_files: 1,
      max_file_bytes: size,
      max_total_bytes: size,
      max_pixels: 0,
    });
    const until = async (done: () => boolean, failed: () => string | null) => {
      for (;;) {
        const error = failed();
        if (error) throw new Error(error);
        if (done()) return;
        await new Promise((r) => setTimeout(r, 2));
      }
    };
    const started = performance.now();
    await uploads.attachFiles([new File([content], 'big.txt', { type: 'text/plain' })]);
    await until(
      () => uploads.snapshot().rows[0]?.phase === 'ready',
      () => (uploads.snapshot().rows[0]?.phase === 'failed' ? `upload failed: ${uploads.snapshot().rows[0]!.error}` : uploads.snapshot().error),
    );
    const upload = performance.now() - started;
    const reference = JSON.parse(uploads.snapshot().files[0]!.reference!) as { id: string };
    uploads.close();
    const reader = new AttachmentHost({
      module,
      scope: 'bench',
      client: () => api.client,
      shell: { present: async () => true, cancel: async () => null },
    });
    reader.select(sessionId, false);
    const opened = performance.now();
    reader.open({ id: reference.id, name: 'big.txt', mime_type: 'text/plain', size_bytes: size }, sessionId);
    await until(
      () => reader.snapshot().ready_token !== null,
      () => reader.snapshot().error,
    );
    const download = performance.now() - opened;
    const bytes = reader.resource(reader.snapshot().ready_token)!.bytes;
    if (bytes.length !== size || bytes[size - 1] !== content[size - 1]) throw new Error('the download differs');
    reader.dispose();
    return { upload, download };
  },

  // Local storage refuses every write from now on.
  failStorage(): void {
    Storage.prototype.setItem = () => {
      throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
    };
  },

  // The composer's stored drafts.
  drafts(): string[] {
    return Object.keys(localStorage).filter((key) => key.startsWith('orbivel-composer:'));
  },
};

declare global {
  interface Window {
    __workbench: typeof api;
  }
}

window.__workbench = api;
document.documentElement.dataset.harness = 'ready';
