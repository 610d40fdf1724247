// The page's only road to the native process: a WebSocket on the same loopback host and port
// that served the page, authorised by the per-launch token the native side put in the URL
// fragment. The token is kept in the tab's session storage so that a reload of a browser tab
// still connects; it never goes back into the address bar. Message shapes and the reserved
// facility names are in plugins.ts.

import { errorText } from "../lib/errors";

export type EventCallback<T> = (event: { event: string; payload: T }) => void;
export type UnlistenFn = () => void;

type Pending = { resolve: (value: unknown) => void; reject: (reason: unknown) => void };
type Queued = { id: number; frame: string };

export type BridgeOptions = { answerLimitMs?: (cmd: string) => number };

export const CONNECTION_CLOSED = "IPC connection closed";
export const CONNECTION_REFUSED = "IPC connection refused";
export const CALL_TIMED_OUT = "IPC call timed out";

const MINUTE_MS = 60_000;

/**
 * How long a call waits for its answer before it gives up with CALL_TIMED_OUT. Every command
 * answers well within ten minutes: the slowest are a browser sign-in's five-minute wait, an MTR
 * run's minute of rounds and a match test's pings and service calls. The save dialog waits on the
 * person choosing a file and an update's download on the network, so those get an hour.
 */
export function answerLimitMs(cmd: string): number {
  if (cmd === "plugin:dialog|save" || cmd === "plugin:updater|download_and_install") return 60 * MINUTE_MS;
  return 10 * MINUTE_MS;
}

/**
 * Why the page cannot reach the program, or null while it can: the tab was opened without a
 * token, the program refused its token, or the connection it had closed (the program stopped
 * or restarted). A lost connection is tried again while the program's address still answers;
 * once nothing listens there the program is gone for good: its successor has another port and
 * another token, so nothing reconnects after that.
 */
export type BridgeDown = null | "no_token" | "refused" | "lost";

const TOKEN_KEY = "pelnira.bridgeToken";

const RECONNECT_FIRST_MS = 500;
const RECONNECT_MAX_MS = 5000;

function sessionGet(): string {
  try {
    return window.sessionStorage.getItem(TOKEN_KEY) ?? "";
  } catch {
    return "";
  }
}

function sessionSet(value: string | null): void {
  try {
    if (value === null) window.sessionStorage.removeItem(TOKEN_KEY);
    else window.sessionStorage.setItem(TOKEN_KEY, value);
  } catch {
    // No session storage: a reload then needs the address with its token again.
  }
}

/**
 * Takes the token out of the address fragment, hides it from the visible URL and keeps it for
 * the tab's life; without a fragment (a reload), the kept token is used.
 */
export function takeTokenFromLocation(): string {
  const hash = window.location.hash.replace(/^#/, "");
  const value = new URLSearchParams(hash).get("token") ?? "";
  if (window.location.hash) {
    const { pathname, search } = window.location;
    window.history.replaceState(window.history.state, "", pathname + search);
  }
  if (value) {
    sessionSet(value);
    return value;
  }
  return sessionGet();
}

async function serverAnswers(): Promise<boolean> {
  try {
    await fetch(`${window.location.origin}/`, { method: "HEAD", cache: "no-store" });
    return true;
  } catch {
    return false;
  }
}

/** One connection to the native process, with its waiting calls and its event listeners. */
export type Bridge = {
  /** Reads the token and opens the socket; later calls do nothing. */
  start(explicitToken?: string): void;
  /** Calls a native command; resolves with its JSON answer, rejects with its one failure text. */
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  /** The seven account-bound commands carry an empty token; the native side uses its own session. */
  invokeWithToken<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  /** Registers an event handler; resolves with the function that removes it. */
  listen<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn>;
  /** True once the program has refused this page's token: the bridge stops trying. */
  isRefused(): boolean;
  down(): BridgeDown;
  /** Told whenever `down` changes. */
  subscribeDown(cb: () => void): () => void;
  /** Drops the socket for good: waiting calls fail, later ones are rejected, nothing reconnects. */
  close(): void;
};

export function createBridge(options: BridgeOptions = {}): Bridge {
  const limitFor = options.answerLimitMs ?? answerLimitMs;
  let token = "";
  let socket: WebSocket | null = null;
  let socketOpen = false;
  let nextId = 1;
  let reconnectDelay = RECONNECT_FIRST_MS;
  let reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  let started = false;
  let closed = false;
  // Nothing listens at the program's address any more: no attempt can ever reach it again.
  let gone = false;
  let down: BridgeDown = null;
  const downListeners = new Set<() => void>();
  const queue: Queued[] = [];
  const pending = new Map<number, Pending>();
  const listeners = new Map<string, Set<EventCallback<unknown>>>();

  // Refused is for good: nothing reconnects after it, so `down` never leaves these two again.
  const isRefused = (): boolean => down === "refused" || down === "no_token";

  function setDown(next: BridgeDown): void {
    if (down === next) return;
    down = next;
    for (const cb of [...downListeners]) cb();
  }

  function markRefused(): void {
    sessionSet(null);
    const waiting = [...pending.values()];
    pending.clear();
    queue.length = 0;
    for (const p of waiting) p.reject(CONNECTION_REFUSED);
    // A token this tab never had was not refused: it was never connected at all.
    setDown(token ? "refused" : "no_token");
  }

  function socketUrl(): string {
    const scheme = window.location.protocol === "https:" ? "wss:" : "ws:";
    return `${scheme}//${window.location.host}/ipc?token=${encodeURIComponent(token)}`;
  }

  function failAll(): void {
    queue.length = 0;
    const waiting = [...pending.values()];
    pending.clear();
    for (const p of waiting) p.reject(CONNECTION_CLOSED);
  }

  function onMessage(data: unknown): void {
    if (typeof data !== "string") return;
    let msg: unknown;
    try {
      msg = JSON.parse(data);
    } catch {
      return;
    }
    if (typeof msg !== "object" || msg === null) return;
    const m = msg as Record<string, unknown>;
    if (typeof m.event === "string") {
      const set = listeners.get(m.event);
      if (!set) return;
      const payload = m.payload === undefined ? null : m.payload;
      for (const cb of [...set]) {
        try {
          cb({ event: m.event, payload });
        } catch {
          // One listener's fault must not keep the event from the others.
        }
      }
      return;
    }
    if (typeof m.id !== "number") return;
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if ("err" in m) p.reject(errorText(m.err));
    else p.resolve(m.ok === undefined ? null : m.ok);
  }

  function scheduleReconnect(): void {
    if (reconnectTimer !== null || closed || gone) return;
    reconnectTimer = setTimeout(() => {
      reconnectTimer = null;
      connect();
    }, reconnectDelay);
    reconnectDelay = Math.min(reconnectDelay * 2, RECONNECT_MAX_MS);
  }

  function connect(): void {
    let ws: WebSocket;
    try {
      ws = new WebSocket(socketUrl());
    } catch {
      failAll();
      scheduleReconnect();
      return;
    }
    socket = ws;
    socketOpen = false;
    ws.onopen = () => {
      if (socket !== ws) return;
      socketOpen = true;
      reconnectDelay = RECONNECT_FIRST_MS;
      setDown(null);
      for (const { frame } of queue.splice(0)) ws.send(frame);
    };
    ws.onmessage = (ev) => {
      if (socket === ws) onMessage(ev.data);
    };
    ws.onclose = () => {
      if (socket !== ws) return;
      const everOpened = socketOpen;
      socket = null;
      socketOpen = false;
      if (everOpened) {
        failAll();
        setDown("lost");
        scheduleReconnect();
        return;
      }
      // A socket that never opened: either nothing listens (the program is gone) or the program
      // answered and refused the upgrade. A plain request tells the two apart; retrying either
      // would never end.
      void serverAnswers().then((answers) => {
        if (socket !== null || isRefused() || closed || gone) return;
        if (answers) markRefused();
        else {
          gone = true;
          failAll();
          setDown("lost");
        }
      });
    };
  }

  function start(explicitToken?: string): void {
    if (started) return;
    started = true;
    token = explicitToken ?? takeTokenFromLocation();
    connect();
  }

  function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    if (closed || gone) return Promise.reject(CONNECTION_CLOSED);
    if (!started) start();
    if (isRefused()) return Promise.reject(CONNECTION_REFUSED);
    return new Promise<T>((resolve, reject) => {
      const id = nextId++;
      // An answer that never comes must not leave the caller waiting for ever; a call still
      // queued then is not sent at all, and an answer after the limit finds nobody waiting.
      const timer = setTimeout(() => {
        if (!pending.delete(id)) return;
        const at = queue.findIndex((q) => q.id === id);
        if (at >= 0) queue.splice(at, 1);
        reject(CALL_TIMED_OUT);
      }, limitFor(cmd));
      pending.set(id, {
        resolve: (v) => {
          clearTimeout(timer);
          (resolve as (v: unknown) => void)(v);
        },
        reject: (e) => {
          clearTimeout(timer);
          reject(e);
        },
      });
      const frame = JSON.stringify({ id, cmd, args });
      if (socket && socketOpen) socket.send(frame);
      else {
        queue.push({ id, frame });
        if (!socket && reconnectTimer === null) connect();
      }
    });
  }

  function listen<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
    let set = listeners.get(event);
    if (!set) {
      set = new Set();
      listeners.set(event, set);
    }
    const cb = handler as EventCallback<unknown>;
    set.add(cb);
    return Promise.resolve(() => {
      listeners.get(event)?.delete(cb);
    });
  }

  function close(): void {
    closed = true;
    if (reconnectTimer !== null) clearTimeout(reconnectTimer);
    reconnectTimer = null;
    const ws = socket;
    socket = null;
    socketOpen = false;
    ws?.close();
    failAll();
    listeners.clear();
    downListeners.clear();
  }

  return {
    start,
    invoke,
    invokeWithToken: <T = unknown>(cmd: string, args: Record<string, unknown> = {}) =>
      invoke<T>(cmd, { ...args, token: "" }),
    listen,
    isRefused,
    down: () => down,
    subscribeDown(cb) {
      downListeners.add(cb);
      return () => {
        downListeners.delete(cb);
      };
    },
    close,
  };
}

/** The page's own bridge; the functions below reach the native process through it. */
export const pageBridge: Bridge = createBridge();

/** Reads the token and opens the socket; called once before the page renders. */
export const startBridge = (explicitToken?: string): void => pageBridge.start(explicitToken);

export const invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> =>
  pageBridge.invoke<T>(cmd, args);

export const invokeWithToken = <T = unknown>(
  cmd: string,
  args?: Record<string, unknown>,
): Promise<T> => pageBridge.invokeWithToken<T>(cmd, args);

export const listen = <T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> =>
  pageBridge.listen<T>(event, handler);

/** Why the page cannot reach the program now, or null while it can. */
export const bridgeDown = (): BridgeDown => pageBridge.down();

export const subscribeBridgeDown = (cb: () => void): (() => void) => pageBridge.subscribeDown(cb);
