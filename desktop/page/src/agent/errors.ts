// A definite refusal by the agent: the workflows report it as "rejected", never retried. Every
// other failure of an agent operation is "uncertain" and may be retried with the same identity.
// `code` is the agent's own ("session.unknown", …) where its reply carried one, else empty.
export class AgentRejectedError extends Error {
  constructor(
    message: string,
    readonly code = '',
  ) {
    super(message);
    this.name = 'AgentRejectedError';
  }
}

// A query the agent answered with an error: its code says which ("filesystem.not_found", …).
export class AgentQueryError extends Error {
  constructor(
    readonly code: string,
    message: string,
  ) {
    super(message);
    this.name = 'AgentQueryError';
  }
}
