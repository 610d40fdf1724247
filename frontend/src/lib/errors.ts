/**
 * A rejected command's text: the value itself when it is a text, else its text form. With a
 * `fallback`, a failure that carries no value (nothing, or an empty text) gives the fallback.
 */
export function errorText(e: unknown, fallback?: string): string {
  if (fallback !== undefined && (e === undefined || e === null || e === "")) return fallback;
  return typeof e === "string" ? e : String(e);
}

/** The message of an error object, the value of a text, else its text form. */
export function errorMessage(e: unknown): string {
  if (e instanceof Error) return e.message;
  return errorText(e);
}
