import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { calls, deferred, emit, handlers, resetFakeBridge } from "./fake-bridge";

vi.mock("../src/api/bridge", () => import("./fake-bridge"));

const { renderAt, resetPageState, signedInBackend } = await import("./page-fixture");
const { formatHopsReport } = await import("../src/lib/diagnostics-report");
const { useDiagnosticsStore, PROGRESS_EVENT } = await import("../src/stores/diagnostics-store");
const { COPIED_MS } = await import("../src/hooks/useCopyText");
const { useAppStore } = await import("../src/stores/app-store");

type Hop = Parameters<typeof formatHopsReport>[0][number];

const hop = (ttl: number, ip: string | null, over: Partial<Hop> = {}): Hop => ({
  ttl,
  ip,
  sent: 3,
  recv: ip ? 3 : 0,
  lossPct: ip ? 0 : 100,
  lastMs: ip ? 1.25 : null,
  avgMs: ip ? 1.5 : 0,
  bestMs: ip ? 0.96 : null,
  worstMs: ip ? 2 : null,
  jitterMs: null,
  ...over,
});

describe("the report", () => {
  const v6 = "2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff";
  it.each([
    {
      name: "traceroute: a host column of exactly 15, a silent hop as its number and a star",
      hops: [hop(1, "10.77.1.2"), hop(2, null), hop(3, "203.0.113.50", { lastMs: 38.04 })],
      mode: "traceroute",
      want: [
        "traceroute to 203.0.113.50, 3 hops",
        "  1  10.77.1.2        1.3 ms",
        "  2  *",
        "  3  203.0.113.50     38.0 ms",
      ],
    },
    {
      name: "traceroute: a long address widens every row; a missing last time is a dash",
      hops: [hop(1, "fd77:1::2", { lastMs: null }), hop(2, v6), hop(100, "fd77:3::2")],
      mode: "traceroute",
      want: [
        "traceroute to h, 3 hops",
        `  1  ${"fd77:1::2".padEnd(v6.length)}  - ms`,
        `  2  ${v6}  1.3 ms`,
        `100  ${"fd77:3::2".padEnd(v6.length)}  1.3 ms`,
      ],
    },
    {
      name: "any other mode reads as traceroute",
      hops: [hop(1, "10.0.0.1")],
      mode: "ping",
      want: ["traceroute to h, 1 hops", "  1  10.0.0.1         1.3 ms"],
    },
    {
      name: "mtr: the heading, loss rounded, a silent hop with star, dash average and its own best and worst",
      hops: [
        hop(1, "10.77.1.2", { sent: 60, lossPct: 33.333, avgMs: 4.04, bestMs: 3.96, worstMs: 12.25 }),
        hop(2, null, { sent: 60 }),
        hop(3, "10.77.3.2", { sent: 60, lossPct: 66.667, avgMs: 0 }),
        hop(4, null, { sent: 60, bestMs: 5 }),
      ],
      mode: "mtr",
      want: [
        "mtr to h, 4 hops",
        "  #  Host             Loss%  Sent    Avg   Best   Wrst",
        "  1  10.77.1.2          33%    60    4.0    4.0   12.3",
        "  2  *                 100%    60      -      -      -",
        "  3  10.77.3.2          67%    60    0.0    1.0    2.0",
        "  4  *                 100%    60      -    5.0      -",
      ],
    },
    {
      name: "mtr: values wider than their columns are not cut; the long address sets the width",
      hops: [hop(1, v6, { sent: 123456, avgMs: 1234567.8, bestMs: null })],
      mode: "mtr",
      want: [
        "mtr to h, 1 hops",
        `  #  ${"Host".padEnd(v6.length)}  Loss%  Sent    Avg   Best   Wrst`,
        `  1  ${v6}     0%  123456 1234567.8      -    2.0`,
      ],
    },
  ])("$name", ({ hops, mode, want }) => {
    const host = /^\S+ to (\S+),/.exec(want[0])![1];
    const text = formatHopsReport(hops, mode, host);
    expect(text.split("\n")).toEqual(want);
    expect(text.endsWith("\n")).toBe(false);
  });
});

const ds = () => useDiagnosticsStore.getState();
const runCalls = () => calls.filter((c) => c.cmd === "run_diagnostics");
const flush = () => act(async () => {});

describe("run guards", () => {
  beforeEach(() => {
    resetFakeBridge();
    handlers.set("cancel_diagnostics", () => null);
  });

  it("with no screen shown progress changes nothing; the answer still lands", async () => {
    const answer = deferred<Hop[]>();
    handlers.set("run_diagnostics", () => answer.promise);
    const run = ds().start("203.0.113.50", "mtr", "ist-1");
    await vi.waitFor(() => expect(runCalls()).toHaveLength(1));
    emit(PROGRESS_EVENT, { round: 4, totalRounds: 60, hops: [hop(1, "10.0.0.1")] });
    expect(ds().run).toMatchObject({ kind: "running", round: 0, totalRounds: 60, hops: [] });
    answer.resolve([hop(1, "10.0.0.1")]);
    await run;
    expect(ds().run).toEqual({ kind: "done", mode: "mtr", host: "203.0.113.50", hops: [hop(1, "10.0.0.1")] });
  });

  it("Run right after Stop gets the back end's busy answer; the stopped run's late answer is dropped", async () => {
    const first = deferred<Hop[]>();
    const answers = [first.promise, Promise.reject("DiagnosticsBusy: a run is already in progress")];
    handlers.set("run_diagnostics", () => answers.shift()!);
    const a = ds().start("203.0.113.50", "mtr", "ist-1");
    await vi.waitFor(() => expect(runCalls()).toHaveLength(1));
    ds().cancel();
    await ds().start("203.0.113.50", "traceroute", "ist-1");
    expect(runCalls()).toHaveLength(2);
    expect(ds().run).toEqual({ kind: "error", message: "DiagnosticsBusy: a run is already in progress" });
    first.reject("Cancelled");
    await a;
    expect(ds().run).toEqual({ kind: "error", message: "DiagnosticsBusy: a run is already in progress" });
  });
});

const peer = { publicKey: "k", address: "10.8.0.2" };
const server = (id: string, slug: string, city: string, country: string, endpoint: string) => ({
  server: { id, slug, city, country, endpoint },
  peer,
});
const servers = [
  server("srv-ist-1", "ist-1", "Istanbul", "TR", "203.0.113.50:51820"),
  server("srv-fra-1", "fra-1", "Frankfurt", "DE", "[fd77:4::2]:51820"),
];

function backend(list: unknown[] = servers) {
  signedInBackend(list);
  handlers.set("ping_server_nodes", () => []);
  handlers.set("cancel_diagnostics", () => null);
}

const writeText = vi.fn<(text: string) => Promise<void>>();
const picker = () => screen.getByRole("button", { name: "Server" });
const remaining = () => screen.getByTestId("diag-ring-remaining").textContent;

describe("the diagnostics screen", () => {
  beforeEach(() => {
    resetPageState();
    useDiagnosticsStore.setState({ run: { kind: "idle" }, serverSlug: null });
    writeText.mockReset().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    for (const level of ["info", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("without servers says so and offers no run", async () => {
    backend([]);
    renderAt("/diagnostics");
    expect(await screen.findByText("No servers available yet")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Run" })).toBeNull();
  });

  it("the picker: the first server for an unknown slug, a choice kept, Escape and outside presses close it", async () => {
    backend();
    useDiagnosticsStore.setState({ serverSlug: "gone-1" });
    renderAt("/diagnostics");
    await waitFor(() => expect(picker()).toHaveTextContent("ist-1"));
    expect(picker()).toHaveTextContent("Istanbul, TR");
    await userEvent.click(picker());
    expect(picker()).toHaveAttribute("aria-expanded", "true");
    const options = within(screen.getByRole("listbox")).getAllByRole("option");
    expect(options.map((o) => o.getAttribute("aria-selected"))).toEqual(["true", "false"]);
    await userEvent.keyboard("{Escape}");
    expect(screen.queryByRole("listbox")).toBeNull();
    await userEvent.click(picker());
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole("listbox")).toBeNull();
    await userEvent.click(picker());
    await userEvent.click(screen.getByRole("option", { name: /fra-1/ }));
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(ds().serverSlug).toBe("fra-1");
    expect(picker()).toHaveTextContent("Frankfurt, DE");
    // By keyboard: the list opens on the chosen server; arrows move, Enter and Space choose.
    await userEvent.click(picker());
    expect(screen.getByRole("option", { name: /fra-1/ })).toHaveFocus();
    await userEvent.keyboard("{ArrowUp}{Enter}");
    expect(ds().serverSlug).toBe("ist-1");
    expect(picker()).toHaveFocus();
    await userEvent.click(picker());
    await userEvent.keyboard("{ArrowDown}{ArrowDown} ");
    expect(ds().serverSlug).toBe("fra-1");

    // An IPv6 endpoint's host is the address without brackets or port.
    handlers.set("run_diagnostics", () => []);
    await userEvent.click(screen.getByRole("button", { name: "Run" }));
    expect(runCalls().at(-1)?.args).toEqual({ host: "fd77:4::2", mode: "traceroute", serverSlug: "fra-1" });
    expect(await screen.findByText(/No responses received/)).toBeInTheDocument();
  });

  it("an MTR run: 60 in the ring at once, progress while shown, Stop, and Run again while it still probes", async () => {
    backend();
    const answer = deferred<Hop[]>();
    handlers.set("run_diagnostics", () => answer.promise);
    renderAt("/diagnostics");
    await waitFor(() => expect(picker()).toHaveTextContent("ist-1"));
    await userEvent.click(screen.getByRole("button", { name: "MTR" }));
    await userEvent.click(screen.getByRole("button", { name: "Run" }));
    expect(remaining()).toBe("60");
    expect(screen.getByText("Measuring route…")).toBeInTheDocument();
    expect(runCalls().at(-1)?.args).toEqual({ host: "203.0.113.50", mode: "mtr", serverSlug: "ist-1" });
    for (const name of ["Traceroute", "MTR"]) expect(screen.getByRole("button", { name })).toBeDisabled();
    expect(picker()).toBeDisabled();

    await act(async () => emit(PROGRESS_EVENT, { round: 2, totalRounds: 60, hops: [hop(1, "10.0.0.1")] }));
    expect(remaining()).toBe("58");

    // Away from the screen its progress is not followed; back on it, the next payload counts.
    await userEvent.click(screen.getByRole("link", { name: "Dashboard" }));
    await waitFor(() => expect(screen.queryByTestId("diag-ring")).toBeNull());
    emit(PROGRESS_EVENT, { round: 7, totalRounds: 60, hops: [hop(1, "10.0.0.1")] });
    expect(ds().run).toMatchObject({ kind: "running", round: 2 });
    await userEvent.click(screen.getByRole("link", { name: "Diag" }));
    expect(await screen.findByTestId("diag-ring")).toBeInTheDocument();
    expect(remaining()).toBe("58");
    // The mode is chosen anew on every entry; the run goes on.
    expect(screen.getByRole("button", { name: "Traceroute" })).toHaveAttribute("aria-pressed", "true");
    await act(async () => emit(PROGRESS_EVENT, { round: 60, totalRounds: 60, hops: [] }));
    expect(remaining()).toBe("0");

    await userEvent.click(screen.getByRole("button", { name: "Stop" }));
    expect(calls.some((c) => c.cmd === "cancel_diagnostics")).toBe(true);
    expect(screen.queryByTestId("diag-ring")).toBeNull();
    expect(screen.getByRole("button", { name: "Run" })).toBeEnabled();

    // Run at once: the stopped run still holds the back end, which refuses the new one.
    handlers.set("run_diagnostics", () => Promise.reject("DiagnosticsBusy: a run is already in progress"));
    await userEvent.click(screen.getByRole("button", { name: "Run" }));
    expect(await screen.findByRole("alert")).toHaveTextContent(
      "Diagnostics failed: DiagnosticsBusy: a run is already in progress",
    );
    expect(runCalls()).toHaveLength(2);
    await act(async () => useAppStore.getState().setLocale("tr"));
    expect(screen.getByRole("alert")).toHaveTextContent(
      "Tanılama başarısız oldu: DiagnosticsBusy: a run is already in progress",
    );
    // The stopped run's own end changes nothing.
    await act(async () => answer.reject("Cancelled"));
    expect(screen.getByRole("alert")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Başlat" })).toBeEnabled();
  });

  it("the report and Copy: Copied for 1,500 ms after the last press; a failed copy only logs", async () => {
    backend();
    const hops = [hop(1, "10.77.1.2"), hop(2, null), hop(3, "203.0.113.50")];
    handlers.set("run_diagnostics", () => hops);
    renderAt("/diagnostics");
    await waitFor(() => expect(picker()).toHaveTextContent("ist-1"));
    await userEvent.click(screen.getByRole("button", { name: "Run" }));
    const report = await screen.findByTestId("diag-report");
    const text = formatHopsReport(hops, "traceroute", "203.0.113.50");
    expect(report.textContent).toBe(text);

    vi.useFakeTimers();
    fireEvent.click(screen.getByRole("button", { name: "Copy" }));
    await flush();
    expect(writeText).toHaveBeenCalledWith(text);
    expect(screen.getByRole("button", { name: "Copied" })).toBeInTheDocument();
    act(() => vi.advanceTimersByTime(1000));
    fireEvent.click(screen.getByRole("button", { name: "Copied" }));
    await flush();
    act(() => vi.advanceTimersByTime(COPIED_MS - 1));
    expect(screen.getByRole("button", { name: "Copied" })).toBeInTheDocument();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getByRole("button", { name: "Copy" })).toBeInTheDocument();

    writeText.mockRejectedValueOnce(new Error("Document is not focused."));
    fireEvent.click(screen.getByRole("button", { name: "Copy" }));
    await flush();
    expect(console.warn).toHaveBeenCalledWith("[diagnostics] copy failed: Document is not focused.");
    expect(screen.getByRole("button", { name: "Copy" })).toBeInTheDocument();
  });

  it("a failed run shows the back end's text; a cancelled one returns quietly", async () => {
    backend();
    handlers.set("run_diagnostics", () => Promise.reject("DiagnosticsBusy: a run is already in progress"));
    renderAt("/diagnostics");
    await waitFor(() => expect(picker()).toHaveTextContent("ist-1"));
    await userEvent.click(screen.getByRole("button", { name: "Run" }));
    expect(await screen.findByRole("alert")).toHaveTextContent(
      "Diagnostics failed: DiagnosticsBusy: a run is already in progress",
    );
    handlers.set("run_diagnostics", () => Promise.reject("Cancelled"));
    await userEvent.click(screen.getByRole("button", { name: "Run" }));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
    expect(screen.queryByTestId("diag-ring")).toBeNull();
  });
});
