import { beforeEach, describe, expect, it, vi } from "vitest";
import { calls, deferred, handlers, resetFakeBridge } from "./fake-bridge";

vi.mock("../src/api/bridge", () => import("./fake-bridge"));

const { runSweepRule, forceSweep, resetSweepForTests } = await import("../src/lib/sweep");
const { connectToServer } = await import("../src/lib/connect");
const { readTunnelStatus } = await import("../src/lib/tunnel");
const { useAppStore } = await import("../src/stores/app-store");

const srv = (id: string, endpoint = "10.0.0.1:51820") => ({
  server: { id, slug: id, city: "C", country: "TR", endpoint },
  peer: {},
});
const ready = (...ids: string[]) => ({ kind: "ready", servers: ids.map((id) => srv(id)) });
const flush = () => new Promise((r) => setTimeout(r, 0));
const sweeps = () => calls.filter((c) => c.cmd === "ping_server_nodes");

const initial = useAppStore.getState();
beforeEach(() => {
  resetFakeBridge();
  resetSweepForTests();
  useAppStore.setState(initial, true);
});

describe("ping sweep", () => {
  it("sweeps a list value once a minute, a new value at once, and not for an empty list", async () => {
    handlers.set("ping_server_nodes", () => [["a", 9.5], ["b", null]]);
    const list = ready("a", "b");
    runSweepRule(list, 0);
    runSweepRule(list, 59_999); // another component, or the screen shown again
    expect(sweeps()).toHaveLength(1);
    await flush();
    expect(useAppStore.getState().serverPings).toEqual({ a: 9.5 });

    runSweepRule(list, 60_000);
    expect(sweeps()).toHaveLength(2);
    runSweepRule(ready("a", "b"), 60_001); // refresh: a new value within the minute
    expect(sweeps()).toHaveLength(3);
    runSweepRule({ kind: "ready", servers: [] }, 60_002);
    runSweepRule({ kind: "loading" }, 60_003);
    expect(sweeps()).toHaveLength(3);
  });

  it("a late answer of an older list changes nothing; the newer one replaces the map whole", async () => {
    const older = deferred<unknown>();
    const newer = deferred<unknown>();
    handlers.set("ping_server_nodes", () => older.promise);
    runSweepRule(ready("a", "b"), 0);
    handlers.set("ping_server_nodes", () => newer.promise);
    runSweepRule(ready("c"), 1);

    newer.resolve([["c", 20]]);
    await flush();
    older.resolve([["a", 1], ["b", 2]]);
    await flush();
    expect(useAppStore.getState().serverPings).toEqual({ c: 20 });
  });

  it("an older sweep's failure keeps the newer sweep's memory; its own failure clears it", async () => {
    const older = deferred<unknown>();
    const newer = deferred<unknown>();
    handlers.set("ping_server_nodes", () => older.promise);
    runSweepRule(ready("a"), 0);
    handlers.set("ping_server_nodes", () => newer.promise);
    const list = ready("b");
    runSweepRule(list, 1);
    older.reject("late failure");
    await flush();
    runSweepRule(list, 2);
    expect(sweeps()).toHaveLength(2);

    useAppStore.getState().setServerPings({ b: 7 });
    newer.reject("Command ping_server_nodes is not available in this build yet");
    await flush();
    expect(useAppStore.getState().serverPings).toEqual({ b: 7 });
    runSweepRule(list, 3);
    expect(sweeps()).toHaveLength(3);
  });

  it("a forced sweep sweeps the remembered value again and raises the nonce", () => {
    handlers.set("ping_server_nodes", () => []);
    const list = ready("a");
    runSweepRule(list, 0);
    forceSweep();
    expect(useAppStore.getState().pingSweepNonce).toBe(1);
    runSweepRule(list, 1);
    expect(sweeps()).toHaveLength(2);
  });
});

describe("connect", () => {
  const status = (s: string, serverId: string | null = null) =>
    useAppStore.setState({ tunnel: { status: s, serverId, connectedSince: null } });
  const cmds = () => calls.filter((c) => c.cmd.endsWith("_tunnel") || c.cmd === "get_tunnel_status").map((c) => [c.cmd, c.args.cause ?? c.args.serverId ?? null]);

  it.each<[string, string, unknown, boolean, unknown[][], string | null]>([
    ["succeeds when disconnected", "disconnected", null, true, [["connect_tunnel", "s2"]], null],
    ["switches away first while connected", "connected", null, true, [["disconnect_tunnel", "switch_server"], ["connect_tunnel", "s2"]], null],
    ["switches away first while connecting", "connecting", null, true, [["disconnect_tunnel", "switch_server"], ["connect_tunnel", "s2"]], null],
    ["re-reads the record on Already connected, no cleanup, no toast", "disconnected", "Already connected", false, [["connect_tunnel", "s2"], ["get_tunnel_status", null]], null],
    ["names a missing game", "disconnected", "GAME_NOT_FOUND:Counter-Strike 2", false, [["connect_tunnel", "s2"], ["disconnect_tunnel", "connect_cleanup"]], "Couldn't find Counter-Strike 2. Make sure the game is installed."],
    ["shows other failures as they are", "disconnected", "Failed to start callout driver service", false, [["connect_tunnel", "s2"], ["disconnect_tunnel", "connect_cleanup"]], "Failed to start callout driver service"],
    ["an empty failure is a tunnel error", "disconnected", "", false, [["connect_tunnel", "s2"], ["disconnect_tunnel", "connect_cleanup"]], "Tunnel error"],
    // Whichever step found it out: the driver's service today (its empty error output leaves a
    // space at the end), the adapter before that.
    ["says that connecting needs root", "disconnected", "Failed to start ProtonVPNCallout: [SC] StartService FAILED 5: Access is denied. Redirecting the game's traffic needs root: start Pelnira as root (with sudo). ", false, [["connect_tunnel", "s2"], ["disconnect_tunnel", "connect_cleanup"]], "Connecting needs root: start Pelnira as root, then connect again. (Failed to start ProtonVPNCallout: [SC] StartService FAILED 5: Access is denied. Redirecting the game's traffic needs root: start Pelnira as root (with sudo).)"],
    ["says so for the adapter too", "disconnected", "Failed to create wintun adapter: Operation not permitted (os error 1): creating a TUN device needs root", false, [["connect_tunnel", "s2"], ["disconnect_tunnel", "connect_cleanup"]], "Connecting needs root: start Pelnira as root, then connect again. (Failed to create wintun adapter: Operation not permitted (os error 1): creating a TUN device needs root)"],
  ])("%s", async (_name, before, failure, result, sequence, toast) => {
    status(before, "s1");
    handlers.set("disconnect_tunnel", () => null);
    handlers.set("get_tunnel_status", () => ({ status: "connected", serverId: "s1", connectedSince: 5 }));
    handlers.set("connect_tunnel", () => (failure === null ? null : Promise.reject(failure)));
    expect(await connectToServer("s2")).toBe(result);
    expect(cmds()).toEqual(sequence);
    expect(useAppStore.getState().toast?.message ?? null).toBe(toast);
    expect(useAppStore.getState().connectBusy).toBe(false);
    if (failure === "Already connected") expect(useAppStore.getState().tunnel.connectedSince).toBe(5);
  });

  it("a failed switch disconnect is the connect's failure and connect_tunnel is not called", async () => {
    status("connected", "s1");
    handlers.set("disconnect_tunnel", (a) => (a.cause === "switch_server" ? Promise.reject("WFP busy") : null));
    handlers.set("connect_tunnel", () => null);
    expect(await connectToServer("s2")).toBe(false);
    expect(cmds()).toEqual([["disconnect_tunnel", "switch_server"], ["disconnect_tunnel", "connect_cleanup"]]);
    expect(useAppStore.getState().toast?.message).toBe("WFP busy");
  });

  it("two quick connects make one connect_tunnel call", async () => {
    const answer = deferred<null>();
    handlers.set("connect_tunnel", () => answer.promise);
    const first = connectToServer("s1");
    expect(await connectToServer("s1")).toBe(false);
    expect(useAppStore.getState().connectBusy).toBe(true);
    answer.resolve(null);
    expect(await first).toBe(true);
    expect(calls.filter((c) => c.cmd === "connect_tunnel")).toHaveLength(1);
  });
});

describe("tunnel status reads", () => {
  it("only the newest read is applied, including the Already-connected re-read", async () => {
    const reads = [deferred<unknown>(), deferred<unknown>(), deferred<unknown>()];
    let n = 0;
    handlers.set("get_tunnel_status", () => reads[n++].promise);
    handlers.set("connect_tunnel", () => Promise.reject("Already connected"));
    void readTunnelStatus(); // the event "connecting"
    const connecting = connectToServer("s1"); // its re-read is the newest
    await flush();
    void readTunnelStatus(); // the event "connected"
    reads[2].resolve({ status: "connected", serverId: "s1", connectedSince: 3 });
    reads[1].resolve({ status: "connecting", serverId: "s1", connectedSince: null });
    reads[0].resolve({ status: "disconnected", serverId: null, connectedSince: null });
    await connecting;
    await flush();
    expect(useAppStore.getState().tunnel).toEqual({ status: "connected", serverId: "s1", connectedSince: 3 });
  });
});
