// Feeds the page's console.info/warn/error lines into the program's own log, next to the
// native lines. console.log and console.debug stay local.
import type { LogLevel } from "../api/plugins";

type Send = (level: LogLevel, message: string) => Promise<unknown>;

export function formatConsoleArgs(args: unknown[]): string {
  return args
    .map((arg) => {
      if (typeof arg === "string") return arg;
      if (arg instanceof Error) return `${arg.message}\n${arg.stack ?? ""}`;
      try {
        const json = JSON.stringify(arg);
        return json === undefined ? String(arg) : json;
      } catch {
        return String(arg);
      }
    })
    .join(" ");
}

export function installConsoleMirror(send: Send): void {
  const levels: LogLevel[] = ["info", "warn", "error"];
  for (const level of levels) {
    const original = console[level].bind(console);
    console[level] = (...args: unknown[]) => {
      original(...args);
      try {
        send(level, formatConsoleArgs(args)).catch(() => {});
      } catch {
        // A failed send is not the console's business.
      }
    };
  }
}

/** Loads the log interface lazily; lines written before it has loaded are not mirrored. */
export function startConsoleMirror(): Promise<void> {
  return import("../api/log")
    .then((mod) => installConsoleMirror(mod.sendLogLine))
    .catch(() => {});
}
