/** A rejected command's text: the value itself when it is a text, else its text form. */
export function errorText(e: unknown): string {
  return typeof e === "string" ? e : String(e);
}

/** The message of an error object, the value of a text, else its text form. */
export function errorMessage(e: unknown): string {
  if (e instanceof Error) return e.message;
  return errorText(e);
}
