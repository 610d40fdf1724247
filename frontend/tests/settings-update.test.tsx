import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { BrowserRouter } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { calls, deferred, emit, handlers, listen, resetFakeBridge } from "./fake-bridge";

vi.mock("../src/api/bridge", () => import("./fake-bridge"));

const { TelemetryDriver, BEAT_INTERVAL_MS } = await import("../src/screens/shell/TelemetryDriver");
const { DeviceProvider } = await import("../src/hooks/useDevice");
const { forceSweep, resetSweepForTests, SWEEP_REUSE_MS } = await import("../src/lib/sweep");
const { UpdateDialog } = await import("../src/screens/shell/UpdateDialog");
const { SettingsScreen } = await import("../src/screens/settings/SettingsScreen");
const { AccountScreen } = await import("../src/screens/account/AccountScreen");
const { Toast } = await import("../src/screens/shell/Toast");
const { formatReleaseDate } = await import("../src/lib/release-date");
const { renderAt, resetPageState, signedInBackend } = await import("./page-fixture");
const { useAppStore } = await import("../src/stores/app-store");
const { useUpdateStore } = await import("../src/stores/update-store");
const { useMatchTestStore } = await import("../src/stores/match-test-store");
const i18n = (await import("../src/i18n")).default;

const signedIn = { status: "signed_in", user: { id: "user_1", email: "a@b.c" }, offline: false };
const beats = () => calls.filter((c) => c.cmd === "telemetry_beat").map((c) => c.args.isFinal);
const tunnel = (status: string) => useAppStore.getState().setTunnelStatus(status);
const offer = { version: "0.99.0", tag: "v0.99.0", date: null, rolledBack: null, raw: { rid: 3 } };

// Settles the pending answers of the fake bridge without moving the fake clock.
const flush = () =>
  act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });

const initialApp = useAppStore.getState();
beforeEach(() => {
  resetFakeBridge();
  useAppStore.setState(initialApp, true);
  useUpdateStore.setState({ available: null, install: { kind: "idle" } });
  useMatchTestStore.getState().reset();
  handlers.set("get_auth_state", () => signedIn);
  handlers.set("telemetry_beat", () => null);
  handlers.set("telemetry_record_test", () => null);
  handlers.set("plugin:store|set", () => null);
  handlers.set("plugin:store|save", () => null);
  void i18n.changeLanguage("en");
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  resetSweepForTests();
});

describe("telemetry driver", () => {
  // The device's list as the back end syncs it; empty unless a test says otherwise.
  let listed: unknown[] = [];
  beforeEach(() => {
    listed = [];
    handlers.set("init_device", () => "pubkey");
    handlers.set("set_sentry_user", () => null);
    handlers.set("sync_servers", () => listed);
    handlers.set("get_me", () => ({ id: "user_1" }));
    handlers.set("plugin:store|get", () => true);
  });
  // As the frame mounts it: inside the device's provider, with nothing else on screen.
  const renderDriver = () =>
    render(
      <DeviceProvider>
        <TelemetryDriver />
      </DeviceProvider>,
    );

  it("beats at once, every 30 s, finally on quitting, and stops with the sign-out", async () => {
    vi.useFakeTimers();
    renderDriver();
    await flush();
    expect(beats()).toEqual([false]);
    await act(async () => vi.advanceTimersByTime(BEAT_INTERVAL_MS - 1));
    expect(beats()).toEqual([false]);
    await act(async () => vi.advanceTimersByTime(1));
    await act(async () => vi.advanceTimersByTime(BEAT_INTERVAL_MS));
    expect(beats()).toEqual([false, false, false]);
    act(() => emit("app-quitting", null));
    await flush();
    expect(beats()).toEqual([false, false, false, true]);

    act(() => emit("auth://state", { status: "signed_out" }));
    await act(async () => vi.advanceTimersByTime(5 * BEAT_INTERVAL_MS));
    act(() => emit("app-quitting", null));
    expect(beats()).toEqual([false, false, false, true]);

    // A new sign-in is a new period with its own beat at once.
    act(() => emit("auth://state", signedIn));
    await flush();
    expect(beats()).toHaveLength(5);
  });

  it("a failed beat is a warning; the next tick tries again", async () => {
    vi.useFakeTimers();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    handlers.set("telemetry_beat", () => Promise.reject("NetworkError: down"));
    renderDriver();
    await vi.waitFor(() => expect(warn).toHaveBeenCalledWith("[telemetry] beat failed: NetworkError: down"));
    await act(async () => vi.advanceTimersByTime(BEAT_INTERVAL_MS));
    expect(beats()).toHaveLength(2);
  });

  it("reports a match test once, when it settles", async () => {
    renderDriver();
    await vi.waitFor(() => expect(beats()).toHaveLength(1));
    useAppStore.getState().setServerPings({ "srv-1": 12 });
    const t = useMatchTestStore.getState();
    act(() => t.startTest({ ip: "51.1.2.3", port: 27015 }));
    act(() => useMatchTestStore.getState().directResolved({ kind: "ok", avg_ms: 40, samples_ms: [40], lost: 0 }));
    const fanout = [
      { serverId: "srv-1", slug: "ist-1", region: "r", city: "c", country: "TR", endpoint: "e", ok: true,
        data: { ip: "x", sent: 4, received: 4, lossPct: 0, minMs: 9, avgMs: 10, maxMs: 11, stddevMs: 1, durationMs: 5 } },
      { serverId: "srv-2", slug: "fra-1", region: "r", city: "c", country: "DE", endpoint: "e", ok: false, error: "timeout" },
    ];
    act(() => useMatchTestStore.getState().fanoutResolved(fanout, "51.1.2.3"));
    const reports = () => calls.filter((c) => c.cmd === "telemetry_record_test");
    await vi.waitFor(() => expect(reports()).toHaveLength(1));
    expect(reports()[0].args.payload).toEqual({
      targetIp: "51.1.2.3",
      direct: { avgMs: 40, lost: 0 },
      servers: [
        { serverId: "srv-1", slug: "ist-1", ok: true, appToServerMs: 12, serverToTargetMs: 10, avgMs: 10, totalMs: 22, lossPct: 0 },
        { serverId: "srv-2", slug: "fra-1", ok: false, error: "timeout" },
      ],
    });
    act(() => useMatchTestStore.getState().fanoutResolved(fanout, "51.1.2.3"));
    expect(reports()).toHaveLength(1);
  });

  const listedServer = (id: string, slug: string, endpoint: string) => ({
    server: { id, slug, city: "Istanbul", country: "TR", endpoint },
    peer: { publicKey: "k", address: "10.8.0.2" },
  });
  const sweeps = () => calls.filter((c) => c.cmd === "ping_server_nodes");

  it("sweeps the server list with no screen showing it, once a minute for the same list", async () => {
    vi.useFakeTimers();
    listed = [listedServer("srv-1", "ist-1", "192.0.2.10:51820"), listedServer("srv-2", "fra-1", "192.0.2.20")];
    handlers.set("ping_server_nodes", () => [
      ["srv-1", 12],
      ["srv-2", null],
    ]);
    renderDriver();
    await flush();
    expect(sweeps().map((c) => c.args.nodes)).toEqual([
      [
        { id: "srv-1", name: "ist-1", ip: "192.0.2.10", location: "Istanbul, TR", wg_port: 51820, api_port: 8000 },
        { id: "srv-2", name: "fra-1", ip: "192.0.2.20", location: "Istanbul, TR", wg_port: 51820, api_port: 8000 },
      ],
    ]);
    expect(useAppStore.getState().serverPings).toEqual({ "srv-1": 12 });
    await act(async () => vi.advanceTimersByTime(SWEEP_REUSE_MS));
    expect(sweeps()).toHaveLength(1);
    // The match test's forced sweep runs through the driver as well.
    act(() => void forceSweep());
    await flush();
    expect(sweeps()).toHaveLength(2);
  });

  it("the whole page signed in on /apps sweeps the synced list", async () => {
    resetPageState();
    signedInBackend();
    handlers.set("telemetry_beat", () => null);
    handlers.set("detect_installed_games", () => []);
    handlers.set("ping_server_nodes", () => [["srv-ist-1", 9]]);
    renderAt("/apps");
    await waitFor(() => expect(sweeps()).toHaveLength(1));
    expect((sweeps()[0].args.nodes as { id: string }[]).map((n) => n.id)).toEqual(["srv-ist-1", "srv-fra-1", "srv-sof-1"]);
    await waitFor(() => expect(useAppStore.getState().serverPings).toEqual({ "srv-ist-1": 9 }));
    expect(document.querySelector('[data-screen="apps"]')).not.toBeNull();
  });

  it("reports a test the moment it settles, with the pings swept by then, though its sweep is still out", async () => {
    listed = [listedServer("srv-1", "ist-1", "192.0.2.10:51820")];
    handlers.set("ping_server_nodes", () => [["srv-1", 12]]);
    renderDriver();
    await waitFor(() => expect(useAppStore.getState().serverPings).toEqual({ "srv-1": 12 }));
    const late = deferred<[string, number][]>();
    handlers.set("ping_server_nodes", () => late.promise);
    const fanout = [
      { serverId: "srv-1", slug: "ist-1", region: "r", city: "c", country: "TR", endpoint: "e", ok: true,
        data: { ip: "x", sent: 4, received: 4, lossPct: 0, minMs: 9, avgMs: 10, maxMs: 11, stddevMs: 1, durationMs: 5 } },
    ];
    act(() => {
      void forceSweep();
      useMatchTestStore.getState().startTest({ ip: "51.1.2.3", port: null });
      useMatchTestStore.getState().directResolved({ kind: "ok", avg_ms: 40, samples_ms: [40], lost: 0 });
    });
    await flush();
    expect(sweeps()).toHaveLength(2);
    const reports = () => calls.filter((c) => c.cmd === "telemetry_record_test");
    act(() => useMatchTestStore.getState().fanoutResolved(fanout, "51.1.2.3"));
    expect(reports().map((c) => c.args.payload)).toEqual([
      {
        targetIp: "51.1.2.3",
        direct: { avgMs: 40, lost: 0 },
        servers: [{ serverId: "srv-1", slug: "ist-1", ok: true, appToServerMs: 12, serverToTargetMs: 10, avgMs: 10, totalMs: 22, lossPct: 0 }],
      },
    ]);
    // The sweep's later answer changes the results on screen, not what was reported.
    late.resolve([["srv-1", 5]]);
    await flush();
    expect(useAppStore.getState().serverPings).toEqual({ "srv-1": 5 });
    expect(reports()).toHaveLength(1);
    act(() => emit("app-quitting", null));
    await flush();
    expect(reports()).toHaveLength(1);
    expect(beats()).toEqual([false, true]);
  });
});

describe("update dialog", () => {
  it("asks to disconnect while the tunnel is up, with the footer alone, and installs once it is down", async () => {
    tunnel("error");
    useUpdateStore.getState().setAvailable(offer);
    render(<UpdateDialog />);
    expect(screen.getByText("Disconnect the tunnel to install this update.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Update now" })).toBeDisabled();
    // The footer is the changelog, Later and the install button: the dialog disconnects nothing.
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["View changelog →", "Later", "Update now"]);
    act(() => tunnel("connecting"));
    expect(screen.getByRole("button", { name: "Update now" })).toBeDisabled();
    await act(async () => i18n.changeLanguage("tr"));
    expect(screen.getByText("Bu güncellemeyi yüklemek için tünel bağlantısını kes.")).toBeInTheDocument();
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["Değişiklikleri gör →", "Sonra", "Şimdi güncelle"]);
    await act(async () => i18n.changeLanguage("en"));

    act(() => tunnel("disconnected"));
    expect(screen.queryByText("Disconnect the tunnel to install this update.")).toBeNull();
    const install = deferred<null>();
    handlers.set("plugin:updater|download_and_install", () => install.promise);
    // The restart takes the page's connection with it.
    handlers.set("plugin:process|restart", () => Promise.reject("IPC connection closed"));
    await userEvent.click(screen.getByRole("button", { name: "Update now" }));
    expect(calls.find((c) => c.cmd === "plugin:updater|download_and_install")?.args).toEqual({ rid: 3 });
    expect(screen.getByText("Downloading…")).toBeInTheDocument();
    act(() => emit("plugin:updater|progress", { rid: 3, event: "Started", contentLength: 1000 }));
    act(() => emit("plugin:updater|progress", { rid: 3, event: "Progress", chunkLength: 254 }));
    act(() => emit("plugin:updater|progress", { rid: 9, event: "Progress", chunkLength: 500 }));
    expect(screen.getByText("Downloading 25%")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Later" })).toBeDisabled();
    act(() => emit("plugin:updater|progress", { rid: 3, event: "Finished" }));
    expect(screen.getByText("Installing…")).toBeInTheDocument();
    await act(async () => install.resolve(null));
    await waitFor(() => expect(calls.some((c) => c.cmd === "plugin:process|restart")).toBe(true));
    await act(async () => {});
    expect(useUpdateStore.getState().install).toEqual({ kind: "installing" });
  });

  it("without a length the bar is indefinite; a failure offers Retry, disabled while the tunnel is up", async () => {
    useUpdateStore.getState().setAvailable(offer);
    let attempt = 0;
    handlers.set("plugin:updater|download_and_install", () => {
      attempt += 1;
      emit("plugin:updater|progress", { rid: 3, event: "Started", contentLength: null });
      emit("plugin:updater|progress", { rid: 3, event: "Progress", chunkLength: 100 });
      return Promise.reject("the update's signature does not match its contents");
    });
    render(<UpdateDialog />);
    await userEvent.click(screen.getByRole("button", { name: "Update now" }));
    expect(await screen.findByText("Update failed: the update's signature does not match its contents")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Retry" })).toBeEnabled();

    act(() => tunnel("connected"));
    expect(screen.getByRole("button", { name: "Retry" })).toBeDisabled();
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["View changelog →", "Later", "Retry"]);
    // The failure line stays; the request to disconnect is only for an install not yet tried.
    expect(screen.getByText(/^Update failed: /)).toBeInTheDocument();
    expect(screen.queryByText("Disconnect the tunnel to install this update.")).toBeNull();
    act(() => tunnel("disconnected"));

    const again = deferred<null>();
    handlers.set("plugin:updater|download_and_install", () => {
      emit("plugin:updater|progress", { rid: 3, event: "Started", contentLength: null });
      emit("plugin:updater|progress", { rid: 3, event: "Progress", chunkLength: 7 });
      return again.promise;
    });
    await userEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(attempt).toBe(1);
    expect(useUpdateStore.getState().install).toEqual({ kind: "downloading", downloaded: 7, total: null });
    expect(screen.getByText("Downloading…")).toBeInTheDocument();
    expect((screen.getByRole("progressbar").firstChild as HTMLElement).style.width).toBe("20%");
    expect(screen.getByRole("button", { name: "Later" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "View changelog →" })).toBeDisabled();
  });

  it("a progress listener that cannot be registered is a failed install, with Retry and Later", async () => {
    useUpdateStore.getState().setAvailable(offer);
    handlers.set("plugin:updater|download_and_install", () => null);
    render(<UpdateDialog />);
    listen.mockRejectedValueOnce("IPC connection closed");
    await userEvent.click(screen.getByRole("button", { name: "Update now" }));
    expect(await screen.findByText("Update failed: IPC connection closed")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Retry" })).toBeEnabled();
    expect(screen.getByRole("button", { name: "Later" })).toBeEnabled();
    expect(calls.some((c) => c.cmd === "plugin:updater|download_and_install")).toBe(false);
  });

  it("the page's start-up check brings why the last update was undone to the dialog, in either language", async () => {
    const said = "Version 0.99.0 did not come up at its last start, so the previous version 0.23.0 was put back.";
    signedInBackend();
    handlers.set("plugin:updater|check", () => ({
      rid: 5, version: "0.99.0", currentVersion: "0.23.0", date: null, body: null, rolledBack: said,
    }));
    renderAt("/");
    const dialog = await screen.findByRole("dialog");
    expect(dialog).toHaveTextContent(`The last update was undone: ${said}`);
    await act(async () => i18n.changeLanguage("tr"));
    expect(dialog).toHaveTextContent(`Son güncelleme geri alındı: ${said}`);
    await act(async () => i18n.changeLanguage("en"));

    // Without a roll-back to tell, the dialog says nothing of one.
    act(() => useUpdateStore.getState().setAvailable(offer));
    expect(screen.getByRole("dialog")).not.toHaveTextContent("The last update was undone");
  });

  it("Later closes it; the changelog opens the website's versions page", async () => {
    handlers.set("plugin:app|website_url", () => "https://pelnira.test/");
    handlers.set("plugin:opener|open_url", () => null);
    useUpdateStore.getState().setAvailable(offer);
    render(<UpdateDialog />);
    await userEvent.click(screen.getByRole("button", { name: "View changelog →" }));
    await waitFor(() =>
      expect(calls.find((c) => c.cmd === "plugin:opener|open_url")?.args).toEqual({ url: "https://pelnira.test/versions" }),
    );
    await userEvent.click(screen.getByRole("button", { name: "Later" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  const now = Date.parse("2026-12-15T12:00:00Z");
  const daysBack = (days: number) => new Date(now - days * 86_400_000).toISOString();
  it.each([
    [3, "3 days ago"],
    [6, "6 days ago"],
    [1, "yesterday"],
    [0, "today"],
    [-2, "today"],
  ])("release dates %i days back read %s on the English and the Turkish page", async (days, text) => {
    for (const lng of ["en", "tr"]) {
      await i18n.changeLanguage(lng);
      expect(formatReleaseDate(daysBack(days), now)).toBe(text);
    }
  });

  it("older dates are the system's short date, missing or unreadable ones 'recently', in both languages", async () => {
    const system = new Date(daysBack(10)).toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" });
    for (const lng of ["en", "tr"]) {
      await i18n.changeLanguage(lng);
      expect(formatReleaseDate(daysBack(10), now)).toBe(system);
      expect(formatReleaseDate(daysBack(7), now)).not.toMatch(/ago/);
      expect(formatReleaseDate(null, now)).toBe("recently");
      expect(formatReleaseDate("not a date", now)).toBe("recently");
    }
  });

  it("the release line on the Turkish page keeps the English date words", async () => {
    await i18n.changeLanguage("tr");
    useUpdateStore.getState().setAvailable({ ...offer, date: new Date(Date.now() - 3 * 86_400_000 - 60_000).toISOString() });
    render(<UpdateDialog />);
    expect(screen.getByText(/sürümü 3 days ago yayınlandı\./)).toBeInTheDocument();
  });
});

function renderWithToast(node: React.ReactNode) {
  return render(
    <BrowserRouter>
      <Toast />
      {node}
    </BrowserRouter>,
  );
}

describe("settings", () => {
  beforeEach(() => {
    handlers.set("plugin:app|version", () => "0.23.0");
    handlers.set("get_autostart", () => true);
    handlers.set("set_autostart", () => null);
    handlers.set("set_notifications", () => null);
    handlers.set("plugin:updater|enabled", () => true);
  });

  it("shows the version and the autostart state once read; checks for updates", async () => {
    const autostart = deferred<boolean>();
    handlers.set("get_autostart", () => autostart.promise);
    handlers.set("plugin:updater|check", () => null);
    renderWithToast(<SettingsScreen />);
    expect(await screen.findByText("0.23.0")).toBeInTheDocument();
    const sw = screen.getByRole("switch", { name: "Start with Windows" });
    expect(sw).not.toBeChecked();
    await act(async () => autostart.resolve(true));
    expect(sw).toBeChecked();

    await userEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    expect(await screen.findByText("You're up to date.")).toBeInTheDocument();

    handlers.set("plugin:updater|check", () => ({ rid: 5, version: "0.99.0", currentVersion: "0.23.0", date: null, body: null }));
    await userEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    await waitFor(() => expect(useUpdateStore.getState().available?.tag).toBe("v0.99.0"));

    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    handlers.set("plugin:updater|check", () => Promise.reject(new Error("cannot reach the update server")));
    await userEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    expect(await screen.findByText("Update check failed: cannot reach the update server")).toBeInTheDocument();
    expect(error).toHaveBeenCalledWith("[settings] update check failed: cannot reach the update server");
  });

  it("a build without an update endpoint says it does not check, in either language", async () => {
    handlers.set("plugin:updater|enabled", () => false);
    handlers.set("plugin:updater|check", () => null);
    renderWithToast(<SettingsScreen />);
    const button = await screen.findByRole("button", { name: "Check for updates" });
    await userEvent.click(button);
    expect(await screen.findByText("This build does not check for updates.")).toBeInTheDocument();
    expect(screen.queryByText("You're up to date.")).not.toBeInTheDocument();
    await waitFor(() => expect(button).toBeEnabled());
    await act(async () => useAppStore.getState().setLocale("tr"));
    await userEvent.click(screen.getByRole("button", { name: "Güncellemeleri denetle" }));
    expect(await screen.findByText("Bu sürüm güncellemeleri denetlemez.")).toBeInTheDocument();
    expect(calls.some((c) => c.cmd === "plugin:updater|check")).toBe(false);
  });

  // The program keeps the switch for its run when the file cannot take it, and says why.
  const full = "failed to write /home/p/.local/share/com.pelnira.app/settings.json.tmp0c1d2e3f: No space left on device";

  it("a refused autostart change keeps the switch and logs; a failed notifications save keeps the switch and shows why", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    handlers.set("set_autostart", () => Promise.reject("registry refused"));
    handlers.set("set_notifications", () => Promise.reject(full));
    renderWithToast(<SettingsScreen />);
    const auto = screen.getByRole("switch", { name: "Start with Windows" });
    await waitFor(() => expect(auto).toBeChecked());
    await userEvent.click(auto);
    expect(auto).toBeChecked();
    expect(error).toHaveBeenCalledWith("Failed to toggle autostart: registry refused");
    expect(useAppStore.getState().toast).toBeNull();

    const notif = screen.getByRole("switch", { name: "Desktop notifications" });
    expect(notif).not.toBeChecked();
    await userEvent.click(notif);
    expect(await screen.findByRole("alert")).toHaveTextContent(full);
    expect(notif).toBeChecked();
    expect(calls.filter((c) => c.cmd === "set_notifications").map((c) => c.args)).toEqual([{ enabled: true }]);
    expect(error).toHaveBeenCalledTimes(1);
  });

  it("after a failed notifications save, a reload in the same run shows the switch as the program keeps it", async () => {
    // The program's side: the switch it keeps for the run, which get_settings answers.
    let kept = false;
    const backend = () => {
      resetPageState();
      signedInBackend();
      handlers.set("get_settings", () => ({ notifications: kept, theme: null, locale: "en" }));
      handlers.set("set_notifications", (args) => {
        kept = args.enabled === true;
        return Promise.reject(full);
      });
      handlers.set("telemetry_beat", () => null);
      handlers.set("plugin:app|version", () => "0.23.0");
      handlers.set("get_autostart", () => false);
    };
    backend();
    const page = renderAt("/settings");
    const notif = await screen.findByRole("switch", { name: "Desktop notifications" });
    expect(notif).not.toBeChecked();
    await userEvent.click(notif);
    await waitFor(() => expect(useAppStore.getState().toast).toEqual({ message: full, type: "error" }));
    expect(notif).toBeChecked();

    page.unmount();
    backend();
    renderAt("/settings");
    expect(await screen.findByRole("switch", { name: "Desktop notifications" })).toBeChecked();
  });

  it("theme and language apply at once and are stored; an unreadable version is 'unavailable'", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    handlers.set("plugin:app|version", () => Promise.reject(new Error("no version")));
    renderWithToast(<SettingsScreen />);
    expect(await screen.findByText("unavailable")).toHaveAttribute("title", "no version");
    expect(warn).toHaveBeenCalledWith("[settings] getVersion failed: no version");
    await userEvent.click(screen.getByRole("button", { name: /HUD/ }));
    expect(document.documentElement.getAttribute("data-theme")).toBe("hud");
    await userEvent.click(screen.getByRole("button", { name: "Türkçe" }));
    expect(screen.getByText("Ayarlar")).toBeInTheDocument();
    expect(calls).toContainEqual({ cmd: "plugin:store|set", args: { path: "settings.json", key: "theme", value: "hud" } });
    expect(calls).toContainEqual({ cmd: "plugin:store|set", args: { path: "settings.json", key: "locale", value: "tr" } });
  });
});

describe("account", () => {
  it("shows the user, '--' without an email; a failed sign-out changes nothing on the page", async () => {
    handlers.set("get_auth_state", () => ({ status: "signed_in", user: { id: "user_9", email: null } }));
    handlers.set("sign_out", () => Promise.reject("NetworkError: down"));
    renderWithToast(<AccountScreen />);
    expect(await screen.findByText("user_9")).toBeInTheDocument();
    expect(screen.getByText("--")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Sign out" }));
    await waitFor(() => expect(calls.some((c) => c.cmd === "sign_out")).toBe(true));
    await flush();
    // No toast, and the rejection is not left unhandled (a page crash to the crash reporter).
    expect(useAppStore.getState().toast).toBeNull();
    expect(screen.getByText("user_9")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Sign out" })).toBeEnabled();
  });
});
