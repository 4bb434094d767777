// One coding agent's sign-in panel controller: it runs the AuthenticationWorkflow's effects over
// the agent's "adapter.auth.*" queries and the shell's browser opener. A typed response stays
// here, never in the workflow: it is held from its "submit" until the "execute" that sends it,
// and dropped on every other path, so it is sent at most once and never kept.
import { AgentRejectedError } from '../agent/errors';
import { type ClientModule, WasmWorkflow } from '../wasm/client';
import { WorkflowHost } from '../workflow/host';
import { withClock, type Effect, type EffectRunner, type WorkflowEvent } from '../workflow/runner';

export interface AuthenticationKey {
  scope: string;
  provider_id: string;
  revision: number;
}

export interface AuthenticationSnapshot {
  key: AuthenticationKey;
  loading: boolean;
  working: boolean;
  cached: boolean;
  status: string;
  message?: string;
  error?: string;
  methods: Array<{ id: string; label: string; enabled: boolean }>;
  input?: { identity: string; kind: 'secret' | 'callback'; label: string; max_bytes: number };
  device_code?: string;
  can_open: boolean;
  can_submit: boolean;
  can_cancel: boolean;
  can_logout: boolean;
  can_change_account: boolean;
  changing_account: boolean;
  can_retry: boolean;
  keep_connection: boolean;
}

export interface AuthenticationSource {
  scope: string;
  provider_id: string;
  connected: boolean;
  supported: boolean;
  available: boolean;
  can_change: boolean;
  visible: boolean;
  foreground: boolean;
}

interface AuthenticationRequest {
  token: number;
  action: 'start' | 'respond' | 'cancel' | 'logout';
  provider_id: string;
  method_id: string;
  flow_id: string;
  interaction_id: string;
  response_kind: string;
}

// The agent's definite refusal of a sign-in action. The client's query port reports a refusal as
// AgentRejectedError, of which this is one, so either reads as "rejected", never as uncertain.
export class SignInRejectedError extends AgentRejectedError {
  constructor() {
    super('The coding agent rejected the sign-in action.');
  }
}

export const AUTHENTICATION_TRANSPORT_CHANGED = 'Authentication transport changed';

// What the panel needs from outside: the agent's sign-in queries (the reply's JSON text, or a
// throw; an AgentRejectedError when the agent refused), the shell's opener, and the client the
// queries currently go to, so that a status read answered by a client since replaced is dropped.
export interface SignInPorts {
  query(method: string, payload: unknown, signal: AbortSignal): Promise<string>;
  openUrl(url: string): Promise<void>;
  client?(): unknown;
}

class AuthenticationWorkflow extends WasmWorkflow<AuthenticationSnapshot> {
  constructor(module: ClientModule) {
    super(module, 'AuthenticationWorkflow');
  }
}

const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;

export class SignInController {
  private readonly host: WorkflowHost<AuthenticationSnapshot>;
  private held: string | undefined;
  private scope = '';

  constructor(
    module: ClientModule,
    private readonly ports: SignInPorts,
    onChange: (snapshot: AuthenticationSnapshot) => void,
    private readonly now: () => number = Date.now,
  ) {
    const instance = new AuthenticationWorkflow(module);
    const task =
      (body: (effect: Effect, signal: AbortSignal) => Promise<WorkflowEvent>) =>
      (effect: Effect, runner: EffectRunner, key: string) =>
        runner.runTask(key, async (signal, emit) => emit(await body(effect, signal)));
    this.host = new WorkflowHost<AuthenticationSnapshot>({
      instance,
      workflow: withClock(instance, now),
      prefix: 'authentication:',
      onChange,
      revisionOf: (snapshot) => snapshot.key.revision,
      timerEvent: (effect) => ({ type: 'timer', token: effect.token, kind: effect.kind }),
      handlers: {
        read: task(async (effect, signal) => {
          const event: WorkflowEvent = { type: 'loaded', token: effect.token };
          const client = this.ports.client?.();
          const unchanged = () => effect.scope === this.scope && this.ports.client?.() === client;
          try {
            if (!unchanged()) throw new Error(AUTHENTICATION_TRANSPORT_CHANGED);
            const json = await this.ports.query('adapter.auth.get', { id: effect.provider_id }, signal);
            if (!unchanged()) throw new Error(AUTHENTICATION_TRANSPORT_CHANGED);
            event.json = json;
          } catch {
            // The record stays absent: the workflow keeps the saved status.
          }
          return { ...event, now_ms: this.now() };
        }),
        execute: task(async (effect, signal) => this.execute(effect.request as unknown as AuthenticationRequest, signal)),
        open_browser: task(async (effect, signal) => {
          let opened = false;
          try {
            await this.ports.openUrl(String(effect.url));
            opened = !signal.aborted;
          } catch {
            opened = false;
          }
          return { type: 'browser_result', token: effect.token, opened };
        }),
      },
      finalizer: () => {
        this.held = undefined;
      },
    });
  }

  source(source: AuthenticationSource): void {
    this.scope = source.scope;
    this.dispatch({ type: 'source', source, now_ms: this.now() });
  }

  resetTransport(): void {
    this.dispatch({ type: 'reset_transport' });
  }

  act(key: AuthenticationKey, action: string, methodId = ''): void {
    this.dispatch({ type: 'act', key, action, method_id: methodId, now_ms: this.now() });
  }

  submit(key: AuthenticationKey, text: string): void {
    this.held = text;
    const transition = this.host.dispatch({
      type: 'submit',
      key,
      input_bytes: new TextEncoder().encode(text).length,
      has_control: CONTROL.test(text),
      now_ms: this.now(),
    });
    // Refused: nothing will take the text.
    if (!transition?.effects.some((e) => e.type === 'execute')) this.held = undefined;
  }

  snapshot(): AuthenticationSnapshot {
    return this.host.snapshot();
  }

  idle(): Promise<void> {
    return this.host.idle();
  }

  dispose(): void {
    this.held = undefined;
    this.host.close();
  }

  private dispatch(event: WorkflowEvent): void {
    this.held = undefined;
    this.host.dispatch(event);
  }

  private async execute(request: AuthenticationRequest, signal: AbortSignal): Promise<WorkflowEvent> {
    const payload: Record<string, unknown> = { id: request.provider_id };
    if (request.action === 'start') payload.methodId = request.method_id;
    if (request.action === 'cancel' || request.action === 'respond') payload.flowId = request.flow_id;
    if (request.action === 'respond') {
      const value = this.held;
      this.held = undefined;
      if (value === undefined) return { type: 'reply', request, rejected: false, now_ms: this.now() };
      payload.interactionId = request.interaction_id;
      payload.response = { kind: request.response_kind, value };
    }
    try {
      const json = await this.ports.query(`adapter.auth.${request.action}`, payload, signal);
      return { type: 'reply', request, json, rejected: false, now_ms: this.now() };
    } catch (error) {
      return { type: 'reply', request, rejected: error instanceof AgentRejectedError, now_ms: this.now() };
    } finally {
      // The payload held the text; drop it with the request.
      if (payload.response) (payload.response as { value?: string }).value = undefined;
    }
  }
}
