import type { JSX } from 'solid-js';

// Marks running, waiting and failed work; the stylesheet draws each state.
export function ActivityDot(props: { state: string }): JSX.Element {
  return <i class="qz-activity-dot" aria-hidden="true" data-state={props.state} />;
}
