// The card of the selected session's pending approval or question, under the transcript: its
// title and details, the response buttons or the answer choices, and the state of a response in
// flight. Every text from the agent is set as text.
import { For, Show, type JSX } from 'solid-js';
import type { InteractionKey, InteractionSnapshot } from '../wasm/interaction';
import './interaction.css';

export interface InteractionActions {
  choose(target: InteractionKey, option: string): void;
  custom(target: InteractionKey, text: string): void;
  answer(target: InteractionKey, actionId?: string): void;
  retry(target: InteractionKey): void;
}

export interface InteractionCardProps {
  snapshot: InteractionSnapshot;
  actions: InteractionActions;
  // Asks the conversation for its latest window.
  onLatest: () => void;
}

function detailLabel(key: string): string {
  if (key === 'cwd' || key === 'workingDirectory') return 'Working directory';
  return key.charAt(0).toUpperCase() + key.slice(1);
}

export function detailEntries(details: string): Array<{ label: string; value: string }> {
  let parsed: unknown;
  try {
    parsed = JSON.parse(details);
  } catch {
    parsed = undefined;
  }
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) {
    return [{ label: 'details', value: details }];
  }
  return Object.entries(parsed as Record<string, unknown>).map(([key, value]) => ({
    label: detailLabel(key),
    value: typeof value === 'string' ? value : JSON.stringify(value, null, 2),
  }));
}

export function InteractionCard(props: InteractionCardProps): JSX.Element {
  return (
    <>
      <Show when={props.snapshot.needs_latest}>
        <div class="qz-interaction qz-interaction--latest">
          <button type="button" onClick={() => props.onLatest()}>
            Load latest messages to respond
          </button>
        </div>
      </Show>
      <Show when={props.snapshot.prompt}>
        {(prompt) => {
          const key = (): InteractionKey => prompt().key;
          const group = (): string => `question-${prompt().key.session_id}-${prompt().key.item_id}`;
          return (
            <section
              class="qz-interaction"
              classList={{ 'qz-interaction--question': prompt().kind === 'question' }}
              aria-label={prompt().kind === 'approval' ? 'Approval required' : 'Question'}
            >
              <h3 class="qz-interaction__title">{prompt().title}</h3>
              <Show when={prompt().details}>
                {(details) => (
                  <dl class="qz-interaction__details">
                    <For each={detailEntries(details())}>
                      {(entry) => (
                        <>
                          <dt>{entry.label}</dt>
                          <dd>
                            <pre>{entry.value}</pre>
                          </dd>
                        </>
                      )}
                    </For>
                  </dl>
                )}
              </Show>
              <Show when={prompt().kind === 'approval' && prompt().actions.length > 0}>
                <div class="qz-interaction__actions">
                  <For each={prompt().actions}>
                    {(action) => (
                      <div class="qz-interaction__action">
                        <button
                          type="button"
                          disabled={!prompt().can_edit}
                          onClick={() => props.actions.answer(key(), action.id)}
                        >
                          {action.label}
                        </button>
                        <Show when={action.scope_description}>
                          <small>{action.scope_description}</small>
                        </Show>
                      </div>
                    )}
                  </For>
                </div>
              </Show>
              <Show when={prompt().kind === 'question'}>
                <Show when={prompt().options.length > 0}>
                  <fieldset class="qz-interaction__choices" disabled={!prompt().can_edit}>
                    <legend>Choose your answer</legend>
                    <For each={prompt().options}>
                      {(option) => (
                        <label>
                          <input
                            type={prompt().multiple ? 'checkbox' : 'radio'}
                            name={group()}
                            value={option}
                            checked={prompt().selected.includes(option)}
                            onChange={() => props.actions.choose(key(), option)}
                          />
                          <span>{option}</span>
                        </label>
                      )}
                    </For>
                  </fieldset>
                </Show>
                <Show when={prompt().allow_custom}>
                  <label class="qz-interaction__custom">
                    <span>Your answer</span>
                    <textarea
                      value={prompt().custom ?? ''}
                      disabled={!prompt().can_edit}
                      onInput={(event) => props.actions.custom(key(), event.currentTarget.value)}
                    />
                  </label>
                </Show>
                <button
                  type="button"
                  class="qz-interaction__submit"
                  disabled={!prompt().can_submit}
                  onClick={() => props.actions.answer(key())}
                >
                  Submit answer
                </button>
              </Show>
              <Show when={prompt().message}>
                <p class="qz-interaction__message" role="status">
                  {prompt().message}
                </p>
              </Show>
              <Show when={prompt().can_retry}>
                <button type="button" class="qz-interaction__retry" onClick={() => props.actions.retry(key())}>
                  Retry same response
                </button>
              </Show>
            </section>
          );
        }}
      </Show>
    </>
  );
}
