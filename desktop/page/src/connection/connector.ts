// The Connections page's hold on one computer at a time: it asks the shell how to reach the
// target, builds a client for it, connects, and tells its subscribers about clients and
// transport states. Every continuation of an older attempt is harmless: the generation counter
// keeps it from disconnecting a newer attempt or reporting an older client's states.
import type { ConnectionState } from '../agent/client';
import type { DesktopAgentClient } from '../agent/desktop';
import { rememberCertificate, type ClientFactory } from './factory';
import type { ShellPort } from './shellSocket';

export interface DisconnectRegistry {
  addDisconnect(disconnect: () => void): () => void;
}

export interface SavedComputer {
  id: string;
  name: string;
  address: string;
}

export interface AccountComputer {
  computer_id: string;
  profile_id?: string;
  name: string;
  online: boolean;
}

interface ConnectionDetails {
  address: string;
  certPem?: string | null;
  token: string;
}

const CANCELLED = 'Computer connection cancelled.';

export class ComputerConnector {
  private generation = 0;
  private attempt: unknown;
  private client: DesktopAgentClient | undefined;
  private stopObserving: (() => void) | undefined;
  private unregister: (() => void) | undefined;
  private readonly clientSubscribers = new Set<(client: DesktopAgentClient | undefined) => void>();
  private readonly transportSubscribers = new Set<(attempt: unknown, state: ConnectionState) => void>();
  private readonly accountSubscribers = new Set<(result: unknown) => void>();
  private readonly savedSubscribers = new Set<(computers: SavedComputer[]) => void>();

  constructor(
    private readonly shell: Pick<ShellPort, 'invoke'>,
    private readonly factory: ClientFactory,
    private readonly registry: DisconnectRegistry,
  ) {}

  sessionClient(): DesktopAgentClient | undefined {
    return this.client;
  }

  subscribeClient(callback: (client: DesktopAgentClient | undefined) => void): () => void {
    return subscribe(this.clientSubscribers, callback);
  }
  subscribeTransport(callback: (attempt: unknown, state: ConnectionState) => void): () => void {
    return subscribe(this.transportSubscribers, callback);
  }
  subscribeAccount(callback: (result: unknown) => void): () => void {
    return subscribe(this.accountSubscribers, callback);
  }
  subscribeSaved(callback: (computers: SavedComputer[]) => void): () => void {
    return subscribe(this.savedSubscribers, callback);
  }

  async listSaved(): Promise<SavedComputer[]> {
    const computers = await this.shell.invoke<SavedComputer[]>('desktop_computers_list');
    notify(this.savedSubscribers, computers);
    return computers;
  }

  async listAccount(): Promise<AccountComputer[]> {
    const result = await this.shell.invoke<{ computers?: Array<Record<string, unknown>> }>(
      'desktop_account_computers',
    );
    notify(this.accountSubscribers, result);
    return (result?.computers ?? []).map((entry) => {
      const computer: AccountComputer = {
        computer_id: entry.computer_id as string,
        name: entry.name as string,
        online: entry.online as boolean,
      };
      if (typeof entry.profile_id === 'string') computer.profile_id = entry.profile_id;
      return computer;
    });
  }

  transportState(): ConnectionState {
    return this.client?.connectionStatus() ?? 'disconnected';
  }

  setWindowComputer(computerId?: string | null, name?: string | null): Promise<unknown> {
    return this.shell.invoke('desktop_window_title', {
      computerId: computerId || '',
      name: name || 'Connections',
    });
  }

  async connect(attempt: unknown, target: string, isCurrent: () => boolean = () => true): Promise<void> {
    this.disconnect();
    this.unregister = this.registry.addDisconnect(() => this.disconnect());
    this.attempt = attempt;
    const generation = this.generation;
    const check = () => {
      if (this.generation !== generation || !isCurrent()) throw new Error(CANCELLED);
    };
    try {
      const details =
        target === 'local'
          ? await this.shell.invoke<ConnectionDetails>('desktop_agent_start')
          : await this.shell.invoke<ConnectionDetails>('desktop_computers_resolve', { id: target });
      check();
      rememberCertificate(details.address, details.certPem);
      const { client, deviceId } = this.factory(
        details.address,
        target === 'local',
        target === 'local' ? undefined : target,
      );
      try {
        check();
      } catch (error) {
        client.close();
        throw error;
      }
      this.client = client;
      notify(this.clientSubscribers, client);
      this.stopObserving = client.onConnectionState((state) => {
        if (this.generation !== generation) return;
        for (const callback of [...this.transportSubscribers]) {
          try {
            callback(attempt, state);
          } catch (error) {
            console.error('transport subscriber failed', error);
          }
        }
      });
      await client.connect(details.token, deviceId);
      check();
    } catch (error) {
      if (this.generation === generation) this.disconnect();
      throw error;
    }
  }

  disconnect(attempt?: unknown): void {
    if (attempt !== undefined && attempt !== this.attempt) return;
    this.unregister?.();
    this.unregister = undefined;
    this.attempt = undefined;
    this.generation += 1;
    const client = this.client;
    const stop = this.stopObserving;
    this.stopObserving = undefined;
    this.client = undefined;
    // Each step runs even when one before it fails: a half-closed client would keep its socket.
    try {
      stop?.();
    } catch (error) {
      console.error('stopping the connection observer failed', error);
    }
    try {
      client?.close();
    } catch (error) {
      console.error('closing the agent client failed', error);
    }
    notify(this.clientSubscribers, undefined);
  }
}

function subscribe<T>(set: Set<T>, callback: T): () => void {
  set.add(callback);
  return () => {
    set.delete(callback);
  };
}

function notify<A>(set: Set<(value: A) => void>, value: A): void {
  for (const callback of [...set]) {
    try {
      callback(value);
    } catch (error) {
      console.error('connector subscriber failed', error);
    }
  }
}
