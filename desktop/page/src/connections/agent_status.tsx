// This computer's Agent as its supervisor in the shell reports it ("desktop-agent-state"): when
// it failed or stopped, a notice over whatever the window shows, with the recovery commands the
// status offers. Retry and Start start the Agent, Restart restarts it, Stop stops it; the
// providers command opens the coding agents. A connection to this computer that is still in use
// reconnects by itself once its Agent runs again; otherwise this computer is connected anew.
import { createSignal, For, Show, type JSX } from 'solid-js';

export const AGENT_STATE_EVENT = 'desktop-agent-state';

export interface AgentStatus {
  state: string;
  error?: string;
  recoveryCommands: string[];
}

const LABELS: Record<string, string> = {
  retry: 'Retry',
  restart: 'Restart',
  stop: 'Stop',
  start: 'Start',
  providers: 'Coding agents',
};

const TITLES: Record<string, string> = {
  failed: 'This computer’s Agent stopped working.',
  stopped: 'This computer’s Agent is stopped.',
};

// The payload as the shell sends it; anything that is not a status is nothing.
export function readAgentStatus(payload: unknown): AgentStatus | undefined {
  if (typeof payload !== 'object' || payload === null) return undefined;
  const record = payload as Record<string, unknown>;
  if (typeof record.state !== 'string') return undefined;
  const commands = Array.isArray(record.recoveryCommands)
    ? record.recoveryCommands.filter((c): c is string => typeof c === 'string')
    : [];
  return {
    state: record.state,
    error: typeof record.error === 'string' ? record.error : undefined,
    recoveryCommands: commands,
  };
}

export interface AgentRecovery {
  // Whether this computer's connection is in use (it reconnects by itself).
  localInUse: () => boolean;
  // Connects this computer again (its connection path starts the Agent when none runs).
  connectLocal: () => void;
  invoke: <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
  onCodingAgents?: () => void;
}

export function AgentStatusNotice(props: { status: AgentStatus | undefined; recovery: AgentRecovery }): JSX.Element {
  const [busy, setBusy] = createSignal(false);
  const [failure, setFailure] = createSignal<string>();
  const shown = () => {
    const status = props.status;
    return status && TITLES[status.state] !== undefined ? status : undefined;
  };
  const run = async (command: string) => {
    if (command === 'providers') {
      props.recovery.onCodingAgents?.();
      return;
    }
    setBusy(true);
    setFailure(undefined);
    try {
      const recovery = props.recovery;
      if (command === 'stop') {
        await recovery.invoke('desktop_agent_stop');
      } else {
        if (command === 'restart') await recovery.invoke('desktop_agent_restart');
        else if (recovery.localInUse()) await recovery.invoke('desktop_agent_start');
        if (!recovery.localInUse()) recovery.connectLocal();
      }
    } catch (error) {
      setFailure(error instanceof Error ? error.message : String(error));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Show when={shown()}>
      {(status) => (
        <section class="qz-agent-status" role="alert" aria-label="This computer’s Agent">
          <strong>{TITLES[status().state]}</strong>
          <Show when={failure() ?? status().error}>{(text) => <span>{text()}</span>}</Show>
          <div class="qz-agent-status__actions">
            <For each={status().recoveryCommands.filter((c) => LABELS[c] !== undefined)}>
              {(command) => (
                <button type="button" disabled={busy()} onClick={() => void run(command)}>
                  {LABELS[command]}
                </button>
              )}
            </For>
          </div>
        </section>
      )}
    </Show>
  );
}
