// The page's own faults go to crash reporting through the native crash-report bridge: uncaught
// errors and unhandled rejections as report envelopes, navigations as breadcrumbs. The native
// side sends them on under its own service address; with none built in it sends nothing.
import { crashReport } from "../api/plugins";
import { APP_VERSION } from "./config";
import { errorText } from "./errors";

export type CrashBridge = {
  envelope(envelope: string): Promise<unknown>;
  breadcrumb(breadcrumb: Record<string, unknown>): Promise<unknown>;
};

type Frame = { function?: string; filename: string; lineno: number; colno: number; in_app: boolean };
type Breadcrumb = { type: string; category: string; data: Record<string, unknown>; timestamp: number };

const RELEASE = `pelnira-app@${APP_VERSION}`;
const SDK = { name: "pelnira.page", version: APP_VERSION };
// As many as the native client keeps.
const MAX_BREADCRUMBS = 100;

// "    at fn (url:1:2)" (Chromium) and "fn@url:1:2" (WebKit, Firefox).
const V8_FRAME = /^\s*at (?:(.+?) \()?(.+?):(\d+):(\d+)\)?$/;
const AT_FRAME = /^(.*?)@(.+?):(\d+):(\d+)$/;

/** The stack's frames, oldest call first, as crash reports list them. */
export function stackFrames(stack: string | undefined): Frame[] {
  const frames: Frame[] = [];
  for (const line of (stack ?? "").split("\n")) {
    const m = V8_FRAME.exec(line) ?? AT_FRAME.exec(line);
    if (!m) continue;
    const [, fn, filename, lineno, colno] = m;
    frames.push({
      ...(fn ? { function: fn } : {}),
      filename,
      lineno: Number(lineno),
      colno: Number(colno),
      in_app: filename.startsWith(window.location.origin),
    });
  }
  return frames.reverse();
}

function eventId(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

type Fault = { type: string; value: string; stack?: string; mechanism: "onerror" | "onunhandledrejection" };

function faultOf(thrown: unknown, mechanism: Fault["mechanism"], fallback: string): Fault {
  if (thrown instanceof Error) return { type: thrown.name, value: thrown.message, stack: thrown.stack, mechanism };
  const value = thrown === undefined ? fallback : errorText(thrown);
  return { type: mechanism === "onerror" ? "Error" : "UnhandledRejection", value, mechanism };
}

/** One report envelope: its header, the item's header and the event, one JSON text a line. */
export function buildEnvelope(fault: Fault, breadcrumbs: Breadcrumb[], now = new Date()): string {
  const id = eventId();
  const frames = stackFrames(fault.stack);
  const event = {
    event_id: id,
    timestamp: now.getTime() / 1000,
    platform: "javascript",
    level: "error",
    release: RELEASE,
    sdk: SDK,
    request: { url: window.location.origin + window.location.pathname },
    exception: {
      values: [
        {
          type: fault.type,
          value: fault.value,
          mechanism: { type: fault.mechanism, handled: false },
          ...(frames.length ? { stacktrace: { frames } } : {}),
        },
      ],
    },
    breadcrumbs: { values: breadcrumbs },
  };
  const header = { event_id: id, sent_at: now.toISOString(), sdk: SDK };
  return `${JSON.stringify(header)}\n${JSON.stringify({ type: "event" })}\n${JSON.stringify(event)}\n`;
}

/**
 * Listens for the page's uncaught errors and unhandled rejections on `target` and reports each
 * through `bridge`; the same fault twice in a row is reported once. Returns the function that
 * records a navigation, and the one that stops listening.
 */
export function installCrashReporting(target: Window = window, bridge: CrashBridge = crashReport) {
  const breadcrumbs: Breadcrumb[] = [];
  let last = "";

  const report = (fault: Fault) => {
    const key = `${fault.type}\n${fault.value}\n${fault.stack ?? ""}`;
    if (key === last) return;
    last = key;
    // A report that cannot be handed over is dropped: reporting it would only loop.
    bridge.envelope(buildEnvelope(fault, [...breadcrumbs])).catch(() => {});
  };
  const onError = (e: ErrorEvent) => report(faultOf(e.error, "onerror", e.message));
  const onRejection = (e: PromiseRejectionEvent) =>
    report(faultOf(e.reason, "onunhandledrejection", "a promise was rejected without a reason"));
  target.addEventListener("error", onError);
  target.addEventListener("unhandledrejection", onRejection);

  const navigated = (from: string, to: string) => {
    const crumb: Breadcrumb = {
      type: "navigation",
      category: "navigation",
      data: { from, to },
      timestamp: Date.now() / 1000,
    };
    breadcrumbs.push(crumb);
    if (breadcrumbs.length > MAX_BREADCRUMBS) breadcrumbs.shift();
    bridge.breadcrumb(crumb).catch(() => {});
  };
  const stop = () => {
    target.removeEventListener("error", onError);
    target.removeEventListener("unhandledrejection", onRejection);
  };
  return { navigated, stop };
}
