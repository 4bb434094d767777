// How every desktop command fails: the shell answers {"code": ..., "message": ...}, which the
// page reads once, here, into a ShellError. `code` is for the page's programs (a sign-in
// failure's category, "invalid_arguments", "unavailable", …), the message for people.
export class ShellError extends Error {
  constructor(
    readonly code: string,
    message: string,
  ) {
    super(message);
    this.name = 'ShellError';
  }
}

function isFailure(value: unknown): value is { code: string; message: string } {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return false;
  const { code, message } = value as { code?: unknown; message?: unknown };
  return typeof code === 'string' && typeof message === 'string';
}

// The failure a transport rejected with, as the page holds it; anything else (a transport's own
// Error) as it came.
export function shellError(value: unknown): unknown {
  return isFailure(value) && !(value instanceof Error) ? new ShellError(value.code, value.message) : value;
}
