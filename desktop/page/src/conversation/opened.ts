// The rows a person opened in the transcript, by id: the items and, apart from them, the work
// groups (a group goes by the id of one of its items). They belong to the session they were
// opened in and outlive the row components that show them, which are made anew whenever rows
// come back (a reloaded transcript, rows moved between layout groups).
import { createSignal, untrack, type Accessor, type Setter } from 'solid-js';

class OpenedSet {
  readonly ids: Accessor<ReadonlySet<string>>;
  private readonly write: Setter<ReadonlySet<string>>;

  constructor() {
    [this.ids, this.write] = createSignal<ReadonlySet<string>>(new Set());
  }

  // Untracked: a computation that opens or closes rows does not hang on them.
  set(id: string, open: boolean): void {
    const current = untrack(this.ids);
    if (current.has(id) === open) return;
    const next = new Set(current);
    if (open) next.add(id);
    else next.delete(id);
    this.write(next);
  }

  clear(): void {
    if (untrack(this.ids).size > 0) this.write(new Set<string>());
  }
}

export class OpenedRows {
  readonly items = new OpenedSet();
  readonly groups = new OpenedSet();
  private session: string | undefined;

  // The session the transcript shows. Only another session closes what was opened: a moment
  // with none (between two loads of the same one) keeps it.
  follow(session: string | undefined): void {
    if (session === undefined || session === this.session) return;
    if (this.session !== undefined) {
      this.items.clear();
      this.groups.clear();
    }
    this.session = session;
  }
}
