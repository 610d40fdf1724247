// Stands in for the socket in tests of stores and screens: commands answer from a table of
// handlers, events are emitted by the test.
import { vi } from "vitest";

type Handler = (args: Record<string, unknown>) => unknown;
type Listener = (e: { event: string; payload: unknown }) => void;

export const handlers = new Map<string, Handler>();
export const calls: { cmd: string; args: Record<string, unknown> }[] = [];
const listeners = new Map<string, Set<Listener>>();

export const invoke = vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
  calls.push({ cmd, args });
  const h = handlers.get(cmd);
  if (!h) throw `Command ${cmd} not found`;
  return h(args);
});

export const invokeWithToken = (cmd: string, args: Record<string, unknown> = {}) =>
  invoke(cmd, { ...args, token: "" });

export const listen = vi.fn(async (event: string, cb: Listener) => {
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  set.add(cb);
  return () => {
    set!.delete(cb);
  };
});

export function emit(event: string, payload: unknown): void {
  for (const cb of [...(listeners.get(event) ?? [])]) cb({ event, payload });
}

export const startBridge = () => {};
let down: string | null = null;
const downListeners = new Set<() => void>();
export const bridgeDown = () => down;
export const subscribeBridgeDown = (cb: () => void) => {
  downListeners.add(cb);
  return () => {
    downListeners.delete(cb);
  };
};
/** As the page's bridge reports it: why the program cannot be reached, or null. */
export function setBridgeDown(next: string | null): void {
  down = next;
  for (const cb of [...downListeners]) cb();
}
export const CONNECTION_CLOSED = "IPC connection closed";

export function resetFakeBridge(): void {
  down = null;
  handlers.clear();
  calls.length = 0;
  invoke.mockClear();
}

/** A promise with its settle functions, for answers the test releases itself. */
export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
