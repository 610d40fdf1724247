import { beforeEach, describe, expect, it, vi } from "vitest";
import { calls, deferred, emit, handlers, resetFakeBridge } from "./fake-bridge";

vi.mock("../src/api/bridge", () => import("./fake-bridge"));

const { useAppStore, TOAST_MS } = await import("../src/stores/app-store");
const { useAppsStore } = await import("../src/stores/apps-store");
const { useMatchTestStore } = await import("../src/stores/match-test-store");
const { useDiagnosticsStore } = await import("../src/stores/diagnostics-store");

const A = { ip: "51.124.1.2", port: 27015 };
const B = { ip: "51.124.9.9", port: null };
const ok = { kind: "ok", avg_ms: 30, samples_ms: [30, 30, 30], lost: 0 } as const;
const relay = {
  serverId: "s1", slug: "ist-1", region: "eu", city: "Istanbul", country: "TR",
  endpoint: "1.2.3.4:51820", ok: true,
};

const mt = () => useMatchTestStore.getState();
const kind = () => mt().state.kind;

beforeEach(() => {
  resetFakeBridge();
  mt().reset();
});

describe("match test state machine", () => {
  it("settles to result_shown only when both measurements are in, in either order", () => {
    mt().startTest(A);
    mt().fanoutResolved([relay], A.ip);
    expect(kind()).toBe("testing");
    mt().directResolved(ok);
    expect(mt().state).toEqual({ kind: "result_shown", target: A, direct: ok, fanout: [relay] });

    mt().startTest(A);
    mt().directFailed("timed out");
    mt().fanoutFailed("ServerError (502): bad gateway", A.ip);
    expect(mt().state).toEqual({
      kind: "result_shown",
      target: A,
      direct: { failed: "timed out" },
      fanout: { failed: "ServerError (502): bad gateway" },
    });
  });

  it("drops answers that do not belong to the current test", () => {
    // Direct answer after a reset.
    mt().startTest(A);
    mt().reset();
    mt().directResolved(ok);
    expect(mt().state).toEqual({ kind: "idle" });

    // Fan-out answer of an earlier target while a new test runs.
    mt().startTest(A);
    mt().startTest(B);
    mt().fanoutResolved([relay], A.ip);
    const s = mt().state;
    expect(s.kind === "testing" && s.fanout.status).toBe("pending");
  });

  it("a fan-out retry during result_shown replaces only the fan-out", () => {
    mt().startTest(A);
    mt().directResolved(ok);
    mt().fanoutResolved([relay], A.ip);
    mt().fanoutFailed("NetworkError: refused", A.ip);
    expect(mt().state).toEqual({
      kind: "result_shown", target: A, direct: ok, fanout: { failed: "NetworkError: refused" },
    });
    mt().fanoutResolved([relay], A.ip);
    expect(mt().state).toMatchObject({ kind: "result_shown", fanout: [relay] });
  });

  it("activate only from result_shown, deactivate only from active", () => {
    mt().startTest(A);
    mt().activate("s1");
    expect(kind()).toBe("testing");
    mt().directResolved(ok);
    mt().fanoutResolved([relay], A.ip);
    mt().deactivate();
    expect(kind()).toBe("result_shown");
    mt().activate("s1");
    expect(mt().state).toMatchObject({ kind: "active", activeServerId: "s1", target: A });
    // Measurements arriving while active change nothing.
    mt().fanoutFailed("late", A.ip);
    expect(mt().state).toMatchObject({ kind: "active", fanout: [relay] });
    mt().deactivate();
    expect(kind()).toBe("idle");
  });

  it("testFailed keeps the current target unless one is given", () => {
    mt().startTest(A);
    mt().directResolved(ok);
    mt().fanoutResolved([relay], A.ip);
    mt().activate("s1");
    mt().testFailed("boom");
    expect(mt().state).toEqual({ kind: "error", message: "boom", target: A });
    mt().testFailed("again", B);
    expect(mt().state).toEqual({ kind: "error", message: "again", target: B });
    mt().reset();
    mt().testFailed("idle failure");
    expect(mt().state).toEqual({ kind: "error", message: "idle failure", target: null });
  });
});

describe("diagnostics runs", () => {
  const ds = () => useDiagnosticsStore.getState();
  const hop = { ttl: 1, ip: "10.0.0.1", sent: 3, recv: 3, lossPct: 0, lastMs: 1, avgMs: 1, bestMs: 1, worstMs: 1, jitterMs: 0 };

  it("a cancelled run's late answer is dropped, hops or Cancelled alike", async () => {
    for (const settle of ["hops", "cancelled"] as const) {
      const answer = deferred<unknown>();
      handlers.set("run_diagnostics", () => answer.promise);
      handlers.set("cancel_diagnostics", () => null);
      const run = ds().start("1.2.3.4", "mtr", "ist-1");
      expect(ds().run).toMatchObject({ kind: "running", round: 0, totalRounds: 60 });
      ds().cancel();
      expect(ds().run).toEqual({ kind: "idle" });
      if (settle === "hops") answer.resolve([hop]);
      else answer.reject("Cancelled");
      await run;
      expect(ds().run).toEqual({ kind: "idle" });
    }
    expect(calls.filter((c) => c.cmd === "cancel_diagnostics")).toHaveLength(2);
  });

  it("the current run: hops finish it, Cancelled idles it, other texts are errors", async () => {
    handlers.set("run_diagnostics", () => [hop]);
    await ds().start("1.2.3.4", "traceroute", "ist-1");
    expect(ds().run).toEqual({ kind: "done", mode: "traceroute", host: "1.2.3.4", hops: [hop] });
    expect(calls.at(-1)).toEqual({
      cmd: "run_diagnostics", args: { host: "1.2.3.4", mode: "traceroute", serverSlug: "ist-1" },
    });

    handlers.set("run_diagnostics", () => Promise.reject("traceroute: Cancelled by user"));
    await ds().start("1.2.3.4", "traceroute", "ist-1");
    expect(ds().run).toEqual({ kind: "idle" });

    handlers.set("run_diagnostics", () => Promise.reject("DiagnosticsBusy: a run is already in progress"));
    await ds().start("1.2.3.4", "traceroute", "ist-1");
    expect(ds().run).toEqual({ kind: "error", message: "DiagnosticsBusy: a run is already in progress" });
  });

  it("progress applies only while running; start raises the run number", async () => {
    const before = ds().runId;
    ds().applyProgress({ round: 1, totalRounds: 3, hops: [hop] });
    expect(ds().run.kind).not.toBe("running");
    const answer = deferred<unknown>();
    handlers.set("run_diagnostics", () => answer.promise);
    const run = ds().start("1.2.3.4", "mtr", "ist-1");
    expect(ds().runId).toBe(before + 1);
    ds().applyProgress({ round: 5, totalRounds: 60, hops: [hop] });
    expect(ds().run).toMatchObject({ kind: "running", round: 5, totalRounds: 60, hops: [hop] });
    answer.resolve([]);
    await run;
  });

  it("a failed cancel is logged as a warning and the run is already idle", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    handlers.set("cancel_diagnostics", () => Promise.reject("no run"));
    ds().cancel();
    expect(ds().run).toEqual({ kind: "idle" });
    await vi.waitFor(() => expect(warn).toHaveBeenCalledWith("[diagnostics] cancel failed: no run"));
    warn.mockRestore();
  });
});

describe("toast", () => {
  it("a second toast replaces the first and stays its full time", () => {
    vi.useFakeTimers();
    try {
      const app = useAppStore.getState();
      app.showToast("first");
      expect(useAppStore.getState().toast).toEqual({ message: "first", type: "error" });
      vi.advanceTimersByTime(3000);
      app.showToast("second", "success");
      expect(useAppStore.getState().toast).toEqual({ message: "second", type: "success" });
      vi.advanceTimersByTime(TOAST_MS - 1);
      expect(useAppStore.getState().toast?.message).toBe("second");
      vi.advanceTimersByTime(1);
      expect(useAppStore.getState().toast).toBeNull();

      app.showToast("clicked");
      app.clearToast();
      expect(useAppStore.getState().toast).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("app store", () => {
  it("setTunnelStatus keeps the server id and start time", () => {
    const app = useAppStore.getState();
    app.setTunnel({ status: "connected", serverId: "s1", connectedSince: 1700000000000 });
    app.setTunnelStatus("connecting");
    expect(useAppStore.getState().tunnel).toEqual({
      status: "connecting", serverId: "s1", connectedSince: 1700000000000,
    });
  });

  it("setTheme and setLocale apply at once and write the store file, a failed write ignored", async () => {
    handlers.set("plugin:store|set", () => Promise.reject("disk full"));
    useAppStore.getState().setTheme("hud");
    expect(document.documentElement.getAttribute("data-theme")).toBe("hud");
    expect(useAppStore.getState().theme).toBe("hud");

    handlers.set("plugin:store|set", () => null);
    handlers.set("plugin:store|save", () => null);
    useAppStore.getState().setLocale("tr");
    expect(useAppStore.getState()).toMatchObject({ locale: "tr", localeChosen: true });
    await vi.waitFor(() => expect(calls.map((c) => c.cmd)).toContain("plugin:store|save"));
    expect(calls).toContainEqual({
      cmd: "plugin:store|set", args: { path: "settings.json", key: "locale", value: "tr" },
    });
    useAppStore.getState().setLocale("en");
  });
});

describe("apps store", () => {
  const userRow = { id: "cs2", name: "Counter-Strike 2", exeName: "cs2.exe", status: "active", enabled: true };
  const masterRow = { id: "cs2", name: "Counter-Strike 2", exeName: "cs2.exe", status: "active", added: true };

  it("hydrate with one list failing keeps the lists and marks them loaded", async () => {
    useAppsStore.setState({ apps: [], masterApps: [], loaded: false });
    handlers.set("get_user_apps", () => [userRow]);
    handlers.set("get_master_apps", () => Promise.reject("boom"));
    await useAppsStore.getState().hydrate();
    expect(useAppsStore.getState()).toMatchObject({ apps: [], masterApps: [], loaded: true });

    handlers.set("get_master_apps", () => [{ ...masterRow, extra: 1 }]);
    await useAppsStore.getState().hydrate();
    expect(useAppsStore.getState()).toMatchObject({ apps: [userRow], masterApps: [masterRow] });
  });

  it("apps-catalog-updated hydrates again", async () => {
    handlers.set("get_user_apps", () => []);
    handlers.set("get_master_apps", () => [masterRow]);
    useAppsStore.setState({ apps: [userRow], masterApps: [], loaded: true });
    emit("apps-catalog-updated", null);
    await vi.waitFor(() => expect(useAppsStore.getState().masterApps).toEqual([masterRow]));
    expect(useAppsStore.getState()).toMatchObject({ apps: [], loaded: true });
  });

  it("setEnabled flips back after a refusal, keeps a change whose save failed and rejects with its text; addApp rejects with the text", async () => {
    useAppsStore.setState({ apps: [userRow] });
    handlers.set("set_user_app_enabled", () => Promise.reject("App not in your list: cs2"));
    const pending = useAppsStore.getState().setEnabled("cs2", false);
    expect(useAppsStore.getState().apps[0].enabled).toBe(false);
    await pending;
    expect(useAppsStore.getState().apps[0].enabled).toBe(true);

    const full = "failed to write /home/p/.local/share/com.pelnira.app/settings.json.tmp0c1d2e3f: No space left on device";
    handlers.set("set_user_app_enabled", () => Promise.reject(full));
    await expect(useAppsStore.getState().setEnabled("cs2", false)).rejects.toBe(full);
    expect(useAppsStore.getState().apps[0].enabled).toBe(false);
    expect(calls.map((c) => c.cmd)).toEqual(["set_user_app_enabled", "set_user_app_enabled"]);

    handlers.set("add_user_app", () => Promise.reject("Unknown app id"));
    await expect(useAppsStore.getState().addApp("x")).rejects.toBe("Unknown app id");
  });
});
