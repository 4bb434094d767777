// Identities the page makes for its frames, transfers and sockets.

export function randomUuid(): string {
  return crypto.randomUUID();
}

// "<prefix>-<uuid>"; without a UUID source, the time and a random number in base 36.
export function frameId(prefix: string): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') {
    return `${prefix}-${crypto.randomUUID()}`;
  }
  return `${prefix}-${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

// An error's own text: a text trimmed, an Error's message, or an object's text `message`.
export function errorText(error: unknown): string | undefined {
  if (typeof error === 'string') return error.trim();
  if (error instanceof Error) return error.message;
  if (typeof error === 'object' && error !== null) {
    const message = (error as { message?: unknown }).message;
    if (typeof message === 'string') return message;
  }
  return undefined;
}

export function messageOf(error: unknown): string {
  return errorText(error) ?? String(error);
}

export function asError(error: unknown): Error {
  return error instanceof Error ? error : new Error(messageOf(error));
}
