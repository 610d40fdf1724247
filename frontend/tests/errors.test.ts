import { describe, expect, it } from "vitest";
import { errorMessage, errorText } from "../src/lib/errors";

describe("failure texts", () => {
  const err = new Error("boom");
  it.each([
    // value, errorText, errorText with a fallback, errorMessage
    ["Tunnel error", "Tunnel error", "Tunnel error", "Tunnel error"],
    ["", "", "fallback", ""],
    [undefined, "undefined", "fallback", "undefined"],
    [null, "null", "fallback", "null"],
    [42, "42", "42", "42"],
    [err, "Error: boom", "Error: boom", "boom"],
  ])("%o", (value, text, withFallback, message) => {
    expect(errorText(value)).toBe(text);
    expect(errorText(value, "fallback")).toBe(withFallback);
    expect(errorMessage(value)).toBe(message);
  });
});
