import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { calls, deferred, emit, handlers } from "./fake-bridge";

vi.mock("../src/api/bridge", () => import("./fake-bridge"));

const { useAppStore } = await import("../src/stores/app-store");
const { useDevice } = await import("../src/hooks/useDevice");
const { useMatchTestStore } = await import("../src/stores/match-test-store");
const { renderAt, resetPageState, signedInBackend, demo } = await import("./page-fixture");

function backend() {
  signedInBackend();
  handlers.set("ping_server_nodes", () => [["srv-ist-1", 9.4], ["srv-fra-1", 41.5], ["srv-sof-1", 18.6]]);
}

async function openList() {
  await userEvent.click(await screen.findByRole("button", { name: /or choose your own server/ }));
}

const rowTexts = () =>
  screen.getAllByTestId("server-row").map((r) => [within(r).getByText(/-1$/).textContent, within(r).getByTestId("server-ping").textContent]);

beforeEach(() => {
  resetPageState();
  for (const level of ["info", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("device flows", () => {
  it("initialises the device, tells the crash reporter the user, then lists servers by ping", async () => {
    backend();
    renderAt("/");
    await openList();
    await waitFor(() => expect(rowTexts()).toEqual([["ist-1", "9 ms"], ["sof-1", "19 ms"], ["fra-1", "42 ms"]]));
    const names = calls.map((c) => c.cmd);
    expect(names.indexOf("init_device")).toBeLessThan(names.indexOf("sync_servers"));
    expect(calls.find((c) => c.cmd === "init_device")?.args).toEqual({ clerkUserId: "user_demo", token: "" });
    expect(calls.find((c) => c.cmd === "set_sentry_user")?.args).toEqual({ userId: "user_demo", email: "demo@pelnira.test" });
    const best = screen.getAllByTestId("server-row")[0];
    expect(within(best).getByText("best")).toBeInTheDocument();
    expect(screen.getAllByText("best")).toHaveLength(1);
    expect(console.info).toHaveBeenCalledWith("[device-init] ready servers=3 with_peer=3");
  });

  it("a failed init_device shows the back end's text with Retry, and nothing else is called", async () => {
    backend();
    handlers.set("init_device", () => Promise.reject("Unauthorized: token expired"));
    renderAt("/");
    await openList();
    expect(await screen.findByText("Unauthorized: token expired")).toBeInTheDocument();
    expect(calls.some((c) => c.cmd === "set_sentry_user" || c.cmd === "sync_servers")).toBe(false);
    await userEvent.click(screen.getByRole("button", { name: "Retry" }));
    await waitFor(() => expect(screen.getAllByTestId("server-row")).toHaveLength(3));
    expect(calls.filter((c) => c.cmd === "retry_enroll")).toHaveLength(1);
  });

  it("a server without a peer shows Not available and Retry, never Connect; no peer anywhere, no best", async () => {
    backend();
    handlers.set("sync_servers", () => demo.map((s) => ({ ...s, peer: null })));
    renderAt("/");
    await openList();
    await waitFor(() => expect(screen.getAllByText("Not available")).toHaveLength(3));
    expect(screen.getAllByRole("button", { name: "Retry" })).toHaveLength(3);
    expect(screen.queryByRole("button", { name: "Connect" })).toBeNull();
    expect(screen.queryByText("best")).toBeNull();
  });

  it("the onboarding is due only for a user without the stored flag, once the profile answered", async () => {
    backend();
    handlers.set("plugin:store|get", () => null);
    const me = deferred<object>();
    handlers.set("get_me", () => me.promise);
    let device: ReturnType<typeof useDevice> | null = null;
    const Probe = () => {
      device = useDevice();
      return null;
    };
    const { DeviceProvider } = await import("../src/hooks/useDevice");
    render(<DeviceProvider><Probe /></DeviceProvider>);
    await waitFor(() => expect(calls.some((c) => c.cmd === "plugin:store|get")).toBe(true));
    expect(calls.find((c) => c.cmd === "plugin:store|get")?.args).toEqual({ path: "settings.json", key: "gamesDetected:user_demo" });
    expect(device!.needsGameDetection).toBe(false);
    await act(async () => me.resolve({ id: "user_demo" }));
    await waitFor(() => expect(device!.needsGameDetection).toBe(true));
    await act(() => device!.markGameDetectionDone());
    expect(device!.needsGameDetection).toBe(false);
    expect(calls).toContainEqual({ cmd: "plugin:store|set", args: { path: "settings.json", key: "gamesDetected:user_demo", value: true } });

    // Every focus fetches the profile again.
    const before = calls.filter((c) => c.cmd === "get_me").length;
    act(() => void window.dispatchEvent(new Event("focus")));
    expect(calls.filter((c) => c.cmd === "get_me")).toHaveLength(before + 1);
  });

  it("signed in without a user record: signed in, and no device flow runs", async () => {
    backend();
    handlers.set("get_auth_state", () => ({ status: "signed_in", user: null }));
    renderAt("/");
    await screen.findByRole("navigation");
    await openList();
    expect(calls.some((c) => ["init_device", "get_me", "plugin:store|get"].includes(c.cmd))).toBe(false);
  });

  it("useDevice outside its provider throws", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => renderHook(() => useDevice())).toThrow("useDevice must be used inside DeviceProvider");
  });

  it("a sign-out during initialisation drops the late answer", async () => {
    backend();
    const servers = deferred<unknown>();
    handlers.set("sync_servers", () => servers.promise);
    renderAt("/");
    await waitFor(() => expect(calls.some((c) => c.cmd === "sync_servers")).toBe(true));
    act(() => emit("auth://state", { status: "signed_out" }));
    await screen.findByText("Sign in with browser");
    await act(async () => servers.resolve(demo));
    expect(console.info).not.toHaveBeenCalledWith(expect.stringContaining("[device-init] ready"));
  });
});

describe("manual server list", () => {
  it("Refresh re-syncs at once, sweeps the new list, and counts 10s down to Refresh again", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    backend();
    renderAt("/");
    await openList();
    await waitFor(() => expect(screen.getAllByTestId("server-row")).toHaveLength(3));
    expect(calls.filter((c) => c.cmd === "ping_server_nodes")).toHaveLength(1);

    const refresh = screen.getByRole("button", { name: "Refresh servers" });
    fireEvent.click(refresh);
    expect(refresh).toHaveTextContent("10s");
    expect(refresh).toBeDisabled();
    await waitFor(() => expect(calls.filter((c) => c.cmd === "ping_server_nodes")).toHaveLength(2));
    expect(calls.filter((c) => c.cmd === "sync_servers")).toHaveLength(2);
    const seen: string[] = [];
    for (let i = 0; i < 10; i++) {
      await act(async () => void vi.advanceTimersByTime(1000));
      seen.push(refresh.textContent ?? "");
    }
    expect(seen).toEqual(["9s", "8s", "7s", "6s", "5s", "4s", "3s", "2s", "1s", "Refresh"]);
    expect(refresh).toBeEnabled();
  });

  it("while connected the dashboard shows Test another match instead of the list", async () => {
    backend();
    handlers.set("get_tunnel_status", () => ({ status: "connected", serverId: "srv-ist-1", connectedSince: Date.now() }));
    handlers.set("disconnect_tunnel", () => null);
    handlers.set("connect_tunnel", () => null);
    renderAt("/");
    // Connected: the list is not on the dashboard at all.
    await screen.findByText("Connected — ist-1");
    expect(screen.queryByTestId("manual-list")).toBeNull();
    expect(screen.getByRole("button", { name: "Test another match" })).toBeInTheDocument();
  });

  it("Connect is disabled while connecting, and a row's Connect connects to that server", async () => {
    backend();
    handlers.set("connect_tunnel", () => null);
    handlers.set("disconnect_tunnel", () => null);
    renderAt("/");
    await openList();
    await waitFor(() => expect(screen.getAllByTestId("server-row")).toHaveLength(3));
    act(() => useAppStore.setState({ tunnel: { status: "connecting", serverId: "srv-fra-1", connectedSince: null } }));
    expect(screen.getByText("Connecting to fra-1…")).toBeInTheDocument();
    for (const b of screen.getAllByRole("button", { name: "Connect" })) expect(b).toBeDisabled();
    act(() => useAppStore.setState({ tunnel: { status: "connecting", serverId: "srv-gone", connectedSince: null } }));
    expect(screen.getByText("Connecting to srv-gone…")).toBeInTheDocument();
    act(() => useAppStore.setState({ tunnel: { status: "error", serverId: null, connectedSince: null } }));
    expect(screen.getByText("Not connected")).toBeInTheDocument();

    await userEvent.click(screen.getAllByRole("button", { name: "Connect" })[0]);
    await waitFor(() => expect(calls.filter((c) => c.cmd === "connect_tunnel")).toHaveLength(1));
    expect(calls.find((c) => c.cmd === "connect_tunnel")?.args).toEqual({ serverId: "srv-ist-1", token: "" });
  });
});

describe("switch confirmation", () => {
  it("asks before switching, Switch reconnects, Cancel drops it, and it goes when the tunnel drops", async () => {
    backend();
    handlers.set("connect_tunnel", () => null);
    handlers.set("disconnect_tunnel", () => null);
    useAppStore.setState({ tunnel: { status: "connected", serverId: "srv-ist-1", connectedSince: 1 } });
    const { DeviceProvider } = await import("../src/hooks/useDevice");
    const { ManualServerList } = await import("../src/screens/dashboard/ManualServerList");
    render(<DeviceProvider><ManualServerList /></DeviceProvider>);
    await openList();
    await waitFor(() => expect(screen.getAllByTestId("server-row")).toHaveLength(3));
    expect(within(screen.getAllByTestId("server-row")[0]).getByText("Connected")).toBeInTheDocument();

    const connectFra = () => within(screen.getByText("fra-1").closest("li")!).getByRole("button", { name: "Connect" });
    await userEvent.click(connectFra());
    expect(screen.getByText("Switch to fra-1? This reconnects the tunnel.")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.queryByText(/Switch to/)).toBeNull();
    expect(calls.some((c) => c.cmd === "connect_tunnel")).toBe(false);

    await userEvent.click(connectFra());
    await userEvent.click(screen.getByRole("button", { name: "Switch" }));
    await waitFor(() => expect(calls.filter((c) => c.cmd.endsWith("_tunnel")).map((c) => c.cmd)).toEqual(["disconnect_tunnel", "connect_tunnel"]));
    expect(calls.find((c) => c.cmd === "connect_tunnel")?.args.serverId).toBe("srv-fra-1");

    await userEvent.click(connectFra());
    act(() => useAppStore.getState().setTunnelStatus("disconnected"));
    expect(screen.queryByText(/Switch to/)).toBeNull();
  });
});

describe("status card", () => {
  it("connected: the server's name, its swept ping, the clock ticking, and Disconnect", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const since = Date.now() - 3_725_000;
    backend();
    handlers.set("get_tunnel_status", () => ({ status: "connected", serverId: "srv-sof-1", connectedSince: since }));
    const disconnect = deferred<null>();
    handlers.set("disconnect_tunnel", () => disconnect.promise);
    handlers.set("get_user_apps", () => [{ id: "cs2", name: "Counter-Strike 2", exeName: "cs2.exe", status: "active", enabled: true }]);
    handlers.set("get_running_apps", () => ["cs2"]);
    renderAt("/");
    expect(await screen.findByText("Connected — sof-1")).toBeInTheDocument();
    await waitFor(() => expect(screen.getByTestId("connected-ping")).toHaveTextContent("19 ms"));
    expect(screen.getByText("Your ping to sof-1")).toBeInTheDocument();
    expect(screen.getByTestId("connected-clock")).toHaveTextContent("1:02:05");
    await act(async () => void vi.advanceTimersByTime(1000));
    expect(screen.getByTestId("connected-clock")).toHaveTextContent("1:02:06");
    await waitFor(() => expect(screen.getByTestId("game-chip")).toHaveTextContent("Counter-Strike 2 running"));

    const button = screen.getByRole("button", { name: "Disconnect" });
    fireEvent.click(button);
    expect(button).toBeDisabled();
    await act(async () => disconnect.reject("Tunnel is busy"));
    expect(screen.getByRole("alert")).toHaveTextContent("Tunnel is busy");
    expect(button).toBeEnabled();
    expect(calls.find((c) => c.cmd === "disconnect_tunnel")?.args).toEqual({});
  });

  it("a tunnel-status event applies its text at once and then the newest read", async () => {
    backend();
    renderAt("/");
    await screen.findByText("Not connected");
    const read = deferred<unknown>();
    handlers.set("get_tunnel_status", () => read.promise);
    act(() => emit("tunnel-status", "connecting"));
    // The read is held back, so this is the event's own text.
    expect(await screen.findByText("Connecting…")).toBeInTheDocument();
    await act(async () => read.resolve({ status: "connected", serverId: "srv-ist-1", connectedSince: Date.now() }));
    expect(await screen.findByText("Connected — ist-1")).toBeInTheDocument();
  });
});

describe("match test slots", () => {
  const connected = () => ({ status: "connected", serverId: "srv-ist-1", connectedSince: Date.now() });

  it("Test another match opens the overlay; its close button shuts it; a running test shows it by itself", async () => {
    backend();
    handlers.set("get_tunnel_status", connected);
    renderAt("/");
    await userEvent.click(await screen.findByRole("button", { name: "Test another match" }));
    expect(screen.getByTestId("match-overlay")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.queryByTestId("match-overlay")).toBeNull();

    await userEvent.click(screen.getByRole("button", { name: "Test another match" }));
    act(() => useMatchTestStore.getState().startTest({ ip: "51.124.1.2", port: 27015 }));
    expect(screen.getByText("Testing…")).toBeInTheDocument();
    act(() => {
      useMatchTestStore.getState().directFailed("timeout");
      useMatchTestStore.getState().fanoutFailed("offline");
    });
    expect(screen.getByText("Test results")).toBeInTheDocument();
    // Compose mode closed when the test started: Discard leaves nothing behind.
    await userEvent.click(screen.getByRole("button", { name: "Discard" }));
    expect(screen.queryByTestId("match-overlay")).toBeNull();
    expect(useMatchTestStore.getState().state.kind).toBe("idle");
  });

  it("an active test on the connected server shows its target, the direct average and the tunnel estimate", async () => {
    backend();
    handlers.set("get_tunnel_status", connected);
    renderAt("/");
    await screen.findByText("Connected — ist-1");
    await waitFor(() => expect(screen.getByTestId("connected-ping")).toHaveTextContent("9 ms"));
    act(() => {
      const test = useMatchTestStore.getState();
      test.startTest({ ip: "51.124.1.2", port: 27015 });
      test.directResolved({ kind: "ok", avg_ms: 48.26, samples_ms: [], lost: 0 });
      test.fanoutResolved([
        { serverId: "srv-ist-1", slug: "ist-1", region: "", city: "", country: "", endpoint: "", ok: true,
          data: { ip: "", sent: 5, received: 5, lossPct: 0, minMs: 20, avgMs: 21.05, maxMs: 22, stddevMs: 1, durationMs: 9 } },
      ]);
      test.activate("srv-ist-1");
    });
    expect(screen.getByText("51.124.1.2:27015")).toBeInTheDocument();
    expect(screen.getByText("48.3 ms")).toBeInTheDocument();
    expect(screen.getByText("30.5 ms")).toBeInTheDocument(); // 9.4 swept + 21.05 measured
    expect(screen.queryByText("Your ping to ist-1")).toBeNull();

    // The tunnel going down ends the active test.
    act(() => emit("tunnel-status", "disconnected"));
    expect(useMatchTestStore.getState().state.kind).toBe("idle");
  });
});
