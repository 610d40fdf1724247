import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import {
  CALL_TIMED_OUT,
  CONNECTION_CLOSED,
  CONNECTION_REFUSED,
  createBridge,
  invoke,
  invokeWithToken,
  listen,
  pageBridge,
  startBridge,
} from "../src/api/bridge";
import { formatConsoleArgs, startConsoleMirror } from "../src/lib/console-mirror";
import { startNativeFixture } from "./native-fixture";

// The test environment exposes its jsdom instance; moving the page to the fixture's port.
declare const jsdom: { reconfigure(options: { url: string }): void };

let native: Awaited<ReturnType<typeof startNativeFixture>>;
const TOKEN = "Zm9v-YmFy_dG9rZW4";

beforeAll(async () => {
  native = await startNativeFixture();
  jsdom.reconfigure({ url: `http://127.0.0.1:${native.port}/apps?x=1#token=${TOKEN}` });
});

afterAll(async () => {
  pageBridge.close();
  await native.close();
});

describe("bridge over a real socket", () => {
  it("takes the token from the fragment, hides it, and queues calls made before the socket opens", async () => {
    native.respond((f, ws) => {
      // Answer out of order: the second call first.
      if (f.cmd === "second") {
        ws.send(JSON.stringify({ id: f.id, ok: { n: 2 } }));
        ws.send(JSON.stringify({ id: f.id - 1, ok: null }));
      }
    });
    startBridge();
    expect(window.location.href).toBe(`http://127.0.0.1:${native.port}/apps?x=1`);
    const first = invoke("first", { keep: 1, dropped: undefined });
    const second = invoke("second");
    await expect(second).resolves.toEqual({ n: 2 });
    await expect(first).resolves.toBeNull();
    expect(native.upgrades[0]).toBe(`/ipc?token=${TOKEN}`);
    expect(native.frames.slice(0, 2)).toEqual([
      { id: 1, cmd: "first", args: { keep: 1 } },
      { id: 2, cmd: "second", args: {} },
    ]);
  });

  it("rejects with the command's one text; invokeWithToken adds an empty token", async () => {
    native.respond((f, ws) => ws.send(JSON.stringify({ id: f.id, err: "ServerNotFound" })));
    await expect(invokeWithToken("connect_tunnel", { serverId: "s1" })).rejects.toBe("ServerNotFound");
    expect(native.frames.at(-1)).toMatchObject({ cmd: "connect_tunnel", args: { serverId: "s1", token: "" } });
  });

  it("delivers events to listeners until they are removed", async () => {
    const seen: unknown[] = [];
    const un = await listen<string>("tunnel-status", (e) => seen.push(e.payload));
    native.send({ event: "tunnel-status", payload: "connecting" });
    native.send({ event: "other", payload: 1 });
    await vi.waitFor(() => expect(seen).toEqual(["connecting"]));
    un();
    native.send({ event: "tunnel-status", payload: "connected" });
    // A round trip after the event proves it arrived and was not delivered.
    native.respond((f, ws) => ws.send(JSON.stringify({ id: f.id, ok: true })));
    await invoke("ping");
    expect(seen).toEqual(["connecting"]);
  });

  it("mirrors console.info/warn/error into the log, never console.log", async () => {
    native.respond((f, ws) => ws.send(JSON.stringify({ id: f.id, ok: null })));
    const restore = (["info", "warn", "error", "log"] as const).map((level) => {
      const original = console[level];
      console[level] = () => {};
      return () => (console[level] = original);
    });
    try {
      await startConsoleMirror();
      console.info("started", { a: 1 }, 5);
      console.log("local only");
      console.warn("[app] startup update check failed: offline");
      await vi.waitFor(() =>
        expect(native.frames.filter((f) => f.cmd === "plugin:log|log").map((f) => f.args)).toEqual([
          { level: "info", message: 'started {"a":1} 5' },
          { level: "warn", message: "[app] startup update check failed: offline" },
        ]),
      );
    } finally {
      restore.forEach((r) => r());
    }
  });

  it("rejects every waiting call when the socket closes and says it is lost until it reconnects", async () => {
    native.respond(() => {});
    const waiting = invoke("get_settings");
    await vi.waitFor(() => expect(native.frames.at(-1)?.cmd).toBe("get_settings"));
    const changes: unknown[] = [];
    const unsubscribe = pageBridge.subscribeDown(() => changes.push(pageBridge.down()));
    expect(pageBridge.down()).toBeNull();
    native.dropConnection();
    await expect(waiting).rejects.toBe(CONNECTION_CLOSED);
    expect(pageBridge.down()).toBe("lost");

    native.respond((f, ws) => ws.send(JSON.stringify({ id: f.id, ok: "again" })));
    await expect(invoke("after_reconnect")).resolves.toBe("again");
    expect(native.upgrades).toHaveLength(2);
    expect(changes).toEqual(["lost", null]);
    unsubscribe();
  });
});

describe("a browser tab's reload", () => {
  it("connects again with the token kept for the tab, and stops for good once it is refused", async () => {
    pageBridge.close();
    jsdom.reconfigure({ url: `http://127.0.0.1:${native.port}/` });
    native.respond((f, ws) => ws.send(JSON.stringify({ id: f.id, ok: "reloaded" })));
    const reloaded = createBridge();
    reloaded.start();
    await expect(reloaded.invoke("get_settings")).resolves.toBe("reloaded");
    expect(native.upgrades.at(-1)).toBe(`/ipc?token=${TOKEN}`);
    expect(window.location.hash).toBe("");
    reloaded.close();

    // The program restarted with a new token: the kept one is refused.
    native.refuseUpgrades(true);
    const attempts = native.upgrades.length;
    const restarted = createBridge();
    restarted.start();
    await expect(restarted.invoke("get_settings")).rejects.toBe(CONNECTION_REFUSED);
    expect(restarted.isRefused()).toBe(true);
    expect(restarted.down()).toBe("refused");
    expect(window.sessionStorage.getItem("pelnira.bridgeToken")).toBeNull();
    await new Promise((r) => setTimeout(r, 1200)); // past two reconnect delays
    expect(native.upgrades.length).toBe(attempts + 1);
    await expect(restarted.invoke("later")).rejects.toBe(CONNECTION_REFUSED);
    restarted.close();

    // A tab opened without any token was never connected: it says so rather than "no longer".
    const tokenless = createBridge();
    tokenless.start();
    await expect(tokenless.invoke("get_settings")).rejects.toBe(CONNECTION_REFUSED);
    expect(tokenless.down()).toBe("no_token");
    tokenless.close();
    native.refuseUpgrades(false);
  });
});

describe("a program that stopped", () => {
  it("is tried once more after the socket closes, then never again once nothing listens", async () => {
    const gone = await startNativeFixture();
    gone.respond((f, ws) => ws.send(JSON.stringify({ id: f.id, ok: f.cmd })));
    jsdom.reconfigure({ url: `http://127.0.0.1:${gone.port}/` });
    let sockets = 0;
    const Real = window.WebSocket;
    vi.stubGlobal(
      "WebSocket",
      class extends Real {
        constructor(url: string | URL, protocols?: string | string[]) {
          super(url, protocols);
          sockets++;
        }
      },
    );
    const bridge = createBridge();
    try {
      bridge.start(TOKEN);
      await expect(bridge.invoke("first")).resolves.toBe("first");
      await gone.close();
      await vi.waitFor(() => expect(bridge.down()).toBe("lost"));
      // The first retry comes after 500 ms and finds nothing; without the check the next ones
      // would follow after 1 s and 2 s.
      await vi.waitFor(() => expect(sockets).toBe(2), { timeout: 3000 });
      await new Promise((r) => setTimeout(r, 2000));
      expect(sockets).toBe(2);
      await expect(bridge.invoke("later")).rejects.toBe(CONNECTION_CLOSED);
      expect(sockets).toBe(2);
      expect(bridge.down()).toBe("lost");
    } finally {
      bridge.close();
      vi.unstubAllGlobals();
      jsdom.reconfigure({ url: `http://127.0.0.1:${native.port}/` });
    }
  });
});

describe("console line format", () => {
  it("joins texts, errors, JSON and unconvertible values with one space", () => {
    const err = new Error("bad");
    err.stack = "Error: bad\n    at x";
    const noStack = new Error("plain");
    noStack.stack = undefined;
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(formatConsoleArgs(["a", err, noStack, [1, "b"], null, undefined, cyclic])).toBe(
      'a bad\nError: bad\n    at x plain\n [1,"b"] null undefined [object Object]',
    );
  });
});

describe("an answer that never comes", () => {
  it("gives the call up after its limit, and drops the answer when it comes late", async () => {
    let answerLater: (() => void) | null = null;
    native.respond((f, ws) => {
      if (f.cmd === "never") answerLater = () => ws.send(JSON.stringify({ id: f.id, ok: "late" }));
      else ws.send(JSON.stringify({ id: f.id, ok: f.cmd }));
    });
    const limited = createBridge({ answerLimitMs: (cmd) => (cmd === "never" ? 300 : 10_000) });
    limited.start(TOKEN);
    await expect(limited.invoke("never")).rejects.toBe(CALL_TIMED_OUT);
    answerLater!();
    await expect(limited.invoke("after")).resolves.toBe("after");
    limited.close();
  });
});
