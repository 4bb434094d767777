// "Add computer": a computer saved by hand with its address, an individually approved device
// credential and its certificate fingerprint. The credential is a password field, and the
// typed values leave with the dialog.
import { createSignal, onCleanup, type JSX } from 'solid-js';
import { SetupError } from './setup';

export const SAVE_FAILED =
  'Couldn’t save this computer. Check its address, approved device credential and certificate fingerprint, then try again.';

type Invoke = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

const FIELDS = [
  { name: 'name', label: 'Computer name', type: 'text' },
  { name: 'address', label: 'Address (host:port)', type: 'text' },
  { name: 'token', label: 'Approved device credential', type: 'password' },
  { name: 'fingerprint', label: 'Certificate fingerprint', type: 'text' },
] as const;

export function AddComputerDialog(props: { invoke: Invoke; saved: () => void }): JSX.Element {
  const [saving, setSaving] = createSignal(false);
  const [error, setError] = createSignal<string>();
  let alive = true;
  let form: HTMLFormElement | undefined;
  onCleanup(() => {
    alive = false;
    form?.reset();
  });

  const submit = async (event: SubmitEvent) => {
    event.preventDefault();
    if (saving() || !form) return;
    const data = new FormData(form);
    const value = (name: string) => {
      const v = data.get(name);
      return typeof v === 'string' ? v : '';
    };
    setSaving(true);
    setError(undefined);
    try {
      await props.invoke('desktop_computers_save', {
        id: null,
        name: value('name'),
        address: value('address'),
        token: value('token'),
        fingerprint: value('fingerprint'),
        retrust: false,
      });
      if (alive) props.saved();
    } catch {
      if (alive) setError(SAVE_FAILED);
    } finally {
      if (alive) setSaving(false);
    }
  };

  return (
    <form ref={form} class="qz-add-computer" onSubmit={(event) => void submit(event)}>
      <p>Add a computer using an individually approved device credential and its certificate fingerprint.</p>
      {FIELDS.map((field) => (
        <label class="qz-setup-field">
          <span>{field.label}</span>
          <input name={field.name} type={field.type} required autocomplete="off" disabled={saving()} />
        </label>
      ))}
      {error() ? <SetupError message={error()!} /> : null}
      <div class="qz-setup-actions">
        <button type="submit" class="primary" disabled={saving()}>
          {saving() ? 'Saving…' : 'Add computer'}
        </button>
      </div>
    </form>
  );
}
