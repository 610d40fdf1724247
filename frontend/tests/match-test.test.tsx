import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { BrowserRouter } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { calls, deferred, handlers } from "./fake-bridge";

vi.mock("../src/api/bridge", () => import("./fake-bridge"));

const { App } = await import("../src/App");
const { useAppStore } = await import("../src/stores/app-store");
const { useMatchTestStore } = await import("../src/stores/match-test-store");
const { resetSweepForTests, forceSweep, runSweepRule } = await import("../src/lib/sweep");
const { compareRoutes, shareSummary, routeComparison, formatDelta, NO_CLIENT_MEASUREMENT, SERVER_COULD_NOT_REACH } =
  await import("../src/lib/route-comparison");
const { resetPageState, signedInBackend } = await import("./page-fixture");
import type { ServerPingResult } from "../src/api/types";

const data = (avgMs: number, extra: Partial<NonNullable<ServerPingResult["data"]>> = {}) => ({
  ip: "198.51.100.7", sent: 4, received: 4, lossPct: 0, minMs: avgMs, avgMs, maxMs: avgMs, stddevMs: 0.5, durationMs: 40,
  ...extra,
});
const entry = (serverId: string, avgMs: number | null, more: Partial<ServerPingResult> = {}): ServerPingResult => ({
  serverId, slug: serverId, region: "eu", city: "", country: "", endpoint: "", ok: avgMs !== null,
  ...(avgMs !== null ? { data: data(avgMs) } : {}),
  ...more,
});

describe("route comparison", () => {
  const pick = (c: ReturnType<typeof compareRoutes>[number]) =>
    [c.serverId, c.endToEndMs, c.deltaMs, c.recommendation, c.isBest, c.rank, c.unreachableReason, c.pctFaster] as const;

  type Case = { name: string; direct: number | null; entries: ServerPingResult[]; pings: Record<string, number>; want: unknown[] };
  it.each<Case>([
    {
      name: "a faster relay ranks first and is best; a similar one follows",
      direct: 30, entries: [entry("b", 19), entry("a", 17.5)], pings: { a: 10, b: 12 },
      want: [["a", 27.5, 2.5, "tunnel_faster", true, 1, null, 8], ["b", 31, -1, "similar", false, 2, null, 3]],
    },
    {
      name: "a difference of exactly 2 is similar, yet the card is best",
      direct: 30, entries: [entry("a", 18)], pings: { a: 10 },
      want: [["a", 28, 2, "similar", true, 1, null, 7]],
    },
    {
      name: "slower than -2 is tunnel_slower and not best",
      direct: 30, entries: [entry("a", 25)], pings: { a: 10 },
      want: [["a", 35, -5, "tunnel_slower", false, 1, null, 17]],
    },
    {
      name: "unknown direct: similar with no delta, the first reachable is best",
      direct: null, entries: [entry("x", null, { error: "timeout" }), entry("a", 20), entry("b", 5)], pings: { a: 1, b: 1, x: 1 },
      want: [["b", 6, null, "similar", true, 1, null, null], ["a", 21, null, "similar", false, 2, null, null],
        ["x", null, null, "tunnel_unreachable", false, 3, "timeout", null]],
    },
    {
      name: "unreachable reasons: the entry's error, then no swept ping, then no relay figure; order kept",
      direct: 30, entries: [entry("e", null, { error: "Ping failed" }), entry("n", 10), entry("s", null)], pings: { s: 3 },
      want: [["e", null, null, "tunnel_unreachable", false, 1, "Ping failed", null],
        ["n", null, null, "tunnel_unreachable", false, 2, NO_CLIENT_MEASUREMENT, null],
        ["s", null, null, "tunnel_unreachable", false, 3, SERVER_COULD_NOT_REACH, null]],
    },
    {
      name: "equal times keep the answer's order",
      direct: 50, entries: [entry("p", 20), entry("q", 20)], pings: { p: 5, q: 5 },
      want: [["p", 25, 25, "tunnel_faster", true, 1, null, 50], ["q", 25, 25, "tunnel_faster", false, 2, null, 50]],
    },
    {
      name: "a direct figure of 0: slower, no percentage",
      direct: 0, entries: [entry("a", 4)], pings: { a: 1 },
      want: [["a", 5, -5, "tunnel_slower", false, 1, null, null]],
    },
    {
      name: "a relay with ok true but no data is unreachable",
      direct: 30, entries: [{ ...entry("a", 10), data: undefined }], pings: { a: 1 },
      want: [["a", null, null, "tunnel_unreachable", false, 1, SERVER_COULD_NOT_REACH, null]],
    },
  ])("$name", ({ direct, entries, pings, want }) => {
    expect(compareRoutes(direct, entries, pings, {}).map(pick)).toEqual(want);
  });

  it("names a listed server by slug, city and country; else the entry's city; else its slug", () => {
    const cards = compareRoutes(30, [entry("l", 1), entry("c", 1, { city: "Sofia" }), entry("s", 1)], { l: 1, c: 2, s: 3 }, {
      l: "ist-1 · Istanbul, TR",
    });
    expect(cards.map((c) => c.name)).toEqual(["ist-1 · Istanbul, TR", "Sofia", "s"]);
    expect(cards[0]).toMatchObject({ lossPct: 0, jitterMs: 0.5, appToServerMs: 1, serverToTargetMs: 1 });
  });

  it.each([
    { direct: 30, e2e: 27.45, deltaMs: 2.6, pct: 9, isFaster: true },
    { direct: 30, e2e: 30.04, deltaMs: 0, pct: 0, isFaster: false },
    { direct: 20, e2e: 30, deltaMs: -10, pct: 50, isFaster: false },
    { direct: 0, e2e: 5, deltaMs: -5, pct: null, isFaster: false },
  ])("share summary of direct $direct against $e2e", ({ direct, e2e, deltaMs, pct, isFaster }) => {
    const cards = compareRoutes(direct, [entry("a", e2e - 1)], { a: 1 }, { a: "ist-1 · Istanbul, TR" });
    const s = shareSummary(direct, cards, "198.51.100.7");
    expect(s).toEqual({ directMs: direct, tunnelMs: cards[0].endToEndMs, deltaMs, pctFaster: pct, nodeCity: "ist-1 · Istanbul",
      targetIp: "198.51.100.7", isFaster });
    // Nothing the page or the record shows is ever Infinity or NaN.
    expect(JSON.stringify(routeComparison({ ip: "198.51.100.7", port: null }, direct, [entry("a", e2e - 1)], { a: 1 }, {})))
      .not.toMatch(/Infinity|NaN/);
  });

  it("has no summary without a direct figure or without any end-to-end time", () => {
    expect(shareSummary(null, compareRoutes(null, [entry("a", 1)], { a: 1 }, {}), "t")).toBeNull();
    expect(shareSummary(30, compareRoutes(30, [entry("a", null)], { a: 1 }, {}), "t")).toBeNull();
  });

  it.each([[2.5, "−2.5 ms"], [-1, "+1.0 ms"], [0, "±0.0 ms"]])("delta %s reads %s", (d, text) => {
    expect(formatDelta(d)).toBe(text);
  });
});

describe("late answers", () => {
  const A = { ip: "198.51.100.7", port: 27015 };
  const ok = (avg_ms: number) => ({ kind: "ok", avg_ms, samples_ms: [avg_ms], lost: 0 });
  const mt = () => useMatchTestStore.getState();
  beforeEach(() => mt().reset());

  it("a discarded test's direct answer never lands on a newer test of the same address", () => {
    const first = mt().startTest(A);
    mt().reset();
    const second = mt().startTest(A);
    mt().directResolved(ok(99), first);
    mt().directFailed("late failure", first);
    const s = mt().state;
    expect(s.kind === "testing" && s.direct).toEqual({ status: "pending" });
    mt().directResolved(ok(20), second);
    const t = mt().state;
    expect(t.kind === "testing" && t.direct).toEqual({ status: "done", value: ok(20) });
  });

  it("a fan-out answer for another address is dropped, one for this address lands", () => {
    mt().startTest(A);
    mt().fanoutResolved([entry("a", 1)], "203.0.113.9");
    expect(mt().state).toMatchObject({ kind: "testing", fanout: { status: "pending" } });
    mt().fanoutResolved([entry("a", 1)], A.ip);
    expect(mt().state).toMatchObject({ kind: "testing", fanout: { status: "done" } });
  });
});

describe("the forced sweep's promise", () => {
  const ready = { kind: "ready", servers: [{ server: { id: "s", slug: "s", city: "c", country: "C", endpoint: "10.0.0.1:1" }, peer: null }] };
  const settled = async (p: Promise<void>) => {
    let done = false;
    void p.then(() => (done = true));
    for (let i = 0; i < 10; i++) await Promise.resolve();
    return done;
  };

  it("settles on the sweep's answer or failure, or at once when there is nothing to sweep", async () => {
    resetSweepForTests();
    const answer = deferred<[string, number | null][]>();
    handlers.set("ping_server_nodes", () => answer.promise);
    const forced = forceSweep();
    runSweepRule(ready);
    runSweepRule(ready); // a second user of the list in the same moment: no second sweep
    expect(await settled(forced)).toBe(false);
    answer.resolve([["s", 4]]);
    expect(await settled(forced)).toBe(true);
    expect(useAppStore.getState().serverPings).toEqual({ s: 4 });

    handlers.set("ping_server_nodes", () => Promise.reject("ping failed"));
    const failing = forceSweep();
    runSweepRule(ready);
    expect(await settled(failing)).toBe(true);

    const idle = forceSweep();
    runSweepRule({ kind: "loading" });
    expect(await settled(idle)).toBe(true);
    expect(calls.filter((c) => c.cmd === "ping_server_nodes")).toHaveLength(2);
  });
});

// The page as a whole, with the back end answering from a table.
const fanout = [
  entry("srv-fra-1", 19, { slug: "fra-1" }),
  entry("srv-ist-1", 17.5, { slug: "ist-1" }),
  entry("srv-sof-1", null, { slug: "sof-1", error: "Ping to 198.51.100.7 (198.51.100.7) failed: Request timeout for icmp_seq 0" }),
];
const disconnected = { status: "disconnected", serverId: null, connectedSince: null };

function backend() {
  signedInBackend();
  handlers.set("telemetry_beat", () => null);
  handlers.set("telemetry_record_test", () => null);
  handlers.set("ping_server_nodes", () => [["srv-ist-1", 10], ["srv-fra-1", 12], ["srv-sof-1", null]]);
  handlers.set("parse_connect_string_cmd", ({ input }) => {
    const m = /connect\s+([\d.]+):(\d+)/.exec(String(input));
    if (!m) throw "Could not find an IP address in the connect string.";
    return { ip: m[1], port: Number(m[2]) };
  });
  handlers.set("ping_target_direct", () => ({ kind: "ok", avg_ms: 30, samples_ms: [30, 30, 30, 30, 30], lost: 0 }));
  handlers.set("probe_servers_for_target", ({ target }) => ({ target, results: fanout }));
}

function renderDashboard() {
  window.history.replaceState(null, "", "/");
  return render(
    <BrowserRouter>
      <App />
    </BrowserRouter>,
  );
}

async function submit(text: string) {
  const input = await screen.findByPlaceholderText("connect 51.124.1.2:27015");
  fireEvent.change(input, { target: { value: text } });
  await userEvent.click(screen.getByRole("button", { name: "Test server" }));
}

const cardTexts = () =>
  screen.getAllByTestId("server-card").map((c) => [
    c.getAttribute("data-server"),
    within(c).getByTestId("end-to-end").textContent,
    c.getAttribute("data-recommendation"),
    within(c).queryByText("Recommended") !== null,
  ]);

beforeEach(() => {
  resetPageState();
  for (const level of ["info", "warn"] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

// Whole-page runs on a shared, busy machine: more room than the default five seconds.
describe("match test on the dashboard", { timeout: 20_000 }, () => {
  it("measures, ranks the relays against the direct route, connects from a result and shows the active figures", async () => {
    backend();
    handlers.set("connect_tunnel", () => null);
    renderDashboard();
    await submit("connect 198.51.100.7:27015");

    expect(await screen.findByText("Test results")).toBeInTheDocument();
    const direct = screen.getByTestId("direct-card");
    expect(direct).toHaveTextContent("198.51.100.7:27015");
    expect(direct).toHaveTextContent("30.0 ms");
    expect(direct).toHaveTextContent("0 lost");
    await waitFor(() =>
      expect(cardTexts()).toEqual([
        ["srv-ist-1", "27.5 ms", "tunnel_faster", true],
        ["srv-fra-1", "31.0 ms", "similar", false],
        ["srv-sof-1", "—", "tunnel_unreachable", false],
      ]),
    );
    // A relay beats the direct route: it is dimmed, not recommended.
    expect(direct).toHaveAttribute("data-dimmed");
    expect(within(direct).queryByText("Recommended")).toBeNull();
    const cards = screen.getAllByTestId("server-card");
    expect(within(cards[2]).queryByRole("button", { name: "Connect" })).toBeNull();

    await userEvent.click(within(cards[2]).getByRole("button", { name: "Latency breakdown" }));
    expect(await screen.findByText("Unreachable: Ping to 198.51.100.7 (198.51.100.7) failed: Request timeout for icmp_seq 0"))
      .toBeInTheDocument();
    await userEvent.keyboard("{Escape}");
    await userEvent.click(within(cards[0]).getByRole("button", { name: "Latency breakdown" }));
    const pop = await screen.findByRole("dialog");
    expect(pop).toHaveTextContent("You → server10.0 ms");
    expect(pop).toHaveTextContent("Server → target17.5 ms");
    expect(pop).toHaveTextContent("Total27.5 ms");
    expect(pop).toHaveTextContent("vs direct−2.5 ms");
    expect(pop).toHaveTextContent("Loss0%");
    expect(pop).toHaveTextContent("Jitter0.5 ms");
    await userEvent.keyboard("{Escape}");

    // The test's calls: parse, the forced sweep, both measurements for the parsed address.
    expect(calls.filter((c) => c.cmd === "ping_target_direct").map((c) => c.args)).toEqual([{ target: "198.51.100.7" }]);
    expect(calls.filter((c) => c.cmd === "probe_servers_for_target").map((c) => c.args))
      .toEqual([{ target: "198.51.100.7", token: "" }]);

    handlers.set("get_tunnel_status", () => ({ status: "connected", serverId: "srv-ist-1", connectedSince: Date.now() }));
    await userEvent.click(within(cards[0]).getByRole("button", { name: "Connect" }));
    await waitFor(() => expect(useMatchTestStore.getState().state.kind).toBe("active"));
    expect(calls.filter((c) => c.cmd === "connect_tunnel").map((c) => c.args.serverId)).toEqual(["srv-ist-1"]);
    expect(screen.queryByTestId("match-overlay")).toBeNull();
    act(() => useAppStore.getState().setTunnel({ status: "connected", serverId: "srv-ist-1", connectedSince: Date.now() }));
    expect(await screen.findByTestId("active-target")).toHaveTextContent("198.51.100.7:27015");
    expect(screen.getByTestId("active-direct")).toHaveTextContent("30.0 ms");
    expect(screen.getByTestId("active-tunnel")).toHaveTextContent("27.5 ms");
  });

  it("a double click on Test server starts one test", async () => {
    backend();
    const parsed = deferred<{ ip: string; port: number }>();
    handlers.set("parse_connect_string_cmd", () => parsed.promise);
    renderDashboard();
    const input = await screen.findByPlaceholderText("connect 51.124.1.2:27015");
    fireEvent.change(input, { target: { value: "connect 198.51.100.7:27015" } });
    await userEvent.dblClick(screen.getByRole("button", { name: "Test server" }));
    await act(async () => parsed.resolve({ ip: "198.51.100.7", port: 27015 }));
    expect(await screen.findByText("Test results")).toBeInTheDocument();
    expect(calls.filter((c) => c.cmd === "parse_connect_string_cmd")).toHaveLength(1);
    expect(calls.filter((c) => c.cmd === "ping_target_direct")).toHaveLength(1);
    expect(calls.filter((c) => c.cmd === "probe_servers_for_target")).toHaveLength(1);
  });

  it("while connected asks first, then disconnects once for the test; shows parse errors under the input", async () => {
    backend();
    const up = { status: "connected", serverId: "srv-ist-1", connectedSince: Date.now() };
    handlers.set("get_tunnel_status", () => up);
    handlers.set("disconnect_tunnel", () => {
      handlers.set("get_tunnel_status", () => disconnected);
      return null;
    });
    renderDashboard();
    await userEvent.click(await screen.findByRole("button", { name: "Test another match" }));
    await submit("connect nowhere");
    expect(await screen.findByText("Could not find an IP address in the connect string.")).toBeInTheDocument();
    expect(useMatchTestStore.getState().state.kind).toBe("idle");

    await submit("connect 198.51.100.7:27015");
    expect(await screen.findByText("Running a test will disconnect your active tunnel session. Are you sure?")).toBeInTheDocument();
    expect(calls.some((c) => c.cmd === "disconnect_tunnel")).toBe(false);
    await userEvent.click(screen.getByRole("button", { name: "Yes, disconnect & test" }));
    expect(await screen.findByText("Test results")).toBeInTheDocument();
    expect(calls.filter((c) => c.cmd === "disconnect_tunnel").map((c) => c.args)).toEqual([{ cause: "test_setup" }]);
  });

  it("the overlay shows only while testing, with results, or composing; a test error while connected waits in the input", async () => {
    backend();
    handlers.set("get_tunnel_status", () => ({ status: "connected", serverId: "srv-ist-1", connectedSince: Date.now() }));
    renderDashboard();
    await screen.findByRole("button", { name: "Test another match" });
    await waitFor(() => expect(calls.some((c) => c.cmd === "ping_server_nodes")).toBe(true));
    const target = { ip: "198.51.100.7", port: null };
    const t = () => useMatchTestStore.getState();
    const shown = () => screen.queryByTestId("match-overlay") !== null;
    act(() => void t().startTest(target));
    await waitFor(() => expect(shown()).toBe(true));
    act(() => t().testFailed("The measurement could not start", target));
    expect(shown()).toBe(false);
    act(() => {
      t().reset();
      const no = t().startTest(target);
      t().directResolved({ kind: "ok", avg_ms: 30, samples_ms: [30], lost: 0 }, no);
      t().fanoutResolved([], target.ip);
    });
    expect(t().state.kind).toBe("result_shown");
    await waitFor(() => expect(shown()).toBe(true));
    act(() => t().activate("srv-ist-1"));
    expect(t().state.kind).toBe("active");
    expect(shown()).toBe(false);

    act(() => t().testFailed("The measurement could not start", target));
    expect(shown()).toBe(false);
    await userEvent.click(screen.getByRole("button", { name: "Test another match" }));
    const overlay = await screen.findByTestId("match-overlay");
    expect(within(overlay).getByRole("alert")).toHaveTextContent("The measurement could not start");
    await userEvent.click(within(overlay).getByRole("button", { name: "Clear" }));
    expect(t().state.kind).toBe("idle");
    expect(screen.queryByTestId("match-overlay")).not.toBeNull();
  });

  it("the test record goes as the test settles, with the pings of that moment; a late direct answer of a discarded test is dropped", async () => {
    backend();
    const sweeps: ReturnType<typeof deferred<[string, number | null][]>>[] = [];
    const directs: ReturnType<typeof deferred<unknown>>[] = [];
    renderDashboard();
    await screen.findByPlaceholderText("connect 51.124.1.2:27015");
    await waitFor(() => expect(calls.some((c) => c.cmd === "ping_server_nodes")).toBe(true));
    handlers.set("ping_server_nodes", () => {
      const d = deferred<[string, number | null][]>();
      sweeps.push(d);
      return d.promise;
    });
    handlers.set("ping_target_direct", () => {
      const d = deferred<unknown>();
      directs.push(d);
      return d.promise;
    });

    await submit("connect 198.51.100.7:27015");
    await waitFor(() => expect(directs).toHaveLength(1));
    await userEvent.click(screen.getByRole("button", { name: "Cancel" })); // discards the test
    await submit("connect 198.51.100.7:27015");
    await waitFor(() => expect(directs).toHaveLength(2));
    await act(async () => directs[0].resolve({ kind: "ok", avg_ms: 99, samples_ms: [], lost: 0 }));
    expect(useMatchTestStore.getState().state.kind).toBe("testing");
    await act(async () => directs[1].resolve({ kind: "ok", avg_ms: 30, samples_ms: [], lost: 0 }));
    expect(await screen.findByText("Test results")).toBeInTheDocument();
    expect(screen.getByTestId("direct-card")).toHaveTextContent("30.0 ms");

    // Reported as it settles, with the pings swept by then, although this test's sweep is still out.
    const records = () => calls.filter((c) => c.cmd === "telemetry_record_test").map((c) => c.args.payload);
    await waitFor(() => expect(records()).toHaveLength(1));
    expect(records()[0]).toMatchObject({
      targetIp: "198.51.100.7",
      direct: { avgMs: 30, lost: 0 },
      servers: [
        { serverId: "srv-fra-1", appToServerMs: 12, serverToTargetMs: 19, totalMs: 31 },
        { serverId: "srv-ist-1", appToServerMs: 10, serverToTargetMs: 17.5, totalMs: 27.5 },
        { serverId: "srv-sof-1", ok: false },
      ],
    });
    await waitFor(() => expect(sweeps.length).toBeGreaterThan(0));
    await act(async () => sweeps.at(-1)!.resolve([["srv-ist-1", 8], ["srv-fra-1", 11], ["srv-sof-1", null]]));
    // The cards follow the new pings too.
    await waitFor(() => expect(cardTexts()[0]).toEqual(["srv-ist-1", "25.5 ms", "tunnel_faster", true]));
    expect(records()).toHaveLength(1);
  });

  it("a failed fan-out offers Retry; the retried answer shows cards and is not reported again", async () => {
    backend();
    handlers.set("probe_servers_for_target", () => {
      throw "NetworkError: connection refused";
    });
    renderDashboard();
    await submit("connect 198.51.100.7:27015");
    const failed = await screen.findByTestId("fanout-failed");
    expect(failed).toHaveTextContent("Couldn't reach measurement service");
    expect(failed).toHaveTextContent("NetworkError: connection refused");
    // The direct card is neither recommended nor dimmed without the relays' figures.
    expect(screen.getByTestId("direct-card")).not.toHaveAttribute("data-recommended");
    await waitFor(() => expect(calls.filter((c) => c.cmd === "telemetry_record_test")).toHaveLength(1));
    handlers.set("probe_servers_for_target", ({ target }) => ({ target, results: [] }));
    await userEvent.click(within(failed).getByRole("button", { name: "Retry" }));
    expect(await screen.findByText("No servers available.")).toBeInTheDocument();
    expect(screen.getByTestId("direct-card")).toHaveAttribute("data-recommended");
    expect(calls.filter((c) => c.cmd === "telemetry_record_test")).toHaveLength(1);
  });
});
