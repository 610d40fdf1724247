import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CONNECTION_CLOSED, calls, deferred, handlers, resetFakeBridge } from "./fake-bridge";

vi.mock("../src/api/bridge", () => import("./fake-bridge"));

// The device flow's part the overlay reads, as the test sets it.
const device = { needsGameDetection: false, markGameDetectionDone: vi.fn(async (): Promise<void> => {}) };
vi.mock("../src/hooks/useDevice", () => ({ useDevice: () => device }));

const { AppsScreen } = await import("../src/screens/apps/AppsScreen");
const { GameDetectionOnboarding, MIN_DETECTING_MS } = await import("../src/screens/apps/GameDetectionOnboarding");
const { LanguageGate } = await import("../src/screens/shell/LanguageGate");
const { Toast } = await import("../src/screens/shell/Toast");
const { useAppStore } = await import("../src/stores/app-store");
const { useAppsStore } = await import("../src/stores/apps-store");
const i18n = (await import("../src/i18n")).default;

const cs2 = { id: "cs2", name: "Counter-Strike 2", exeName: "cs2.exe", status: "active", enabled: true };
const valorant = { id: "valorant", name: "VALORANT", exeName: null, status: "coming-soon", enabled: false };
const found = { id: "cs2", name: "Counter-Strike 2", exePath: "/games/steamapps/common/cs2/game/bin/win64/cs2.exe" };

const initialApp = useAppStore.getState();
beforeEach(() => {
  resetFakeBridge();
  useAppStore.setState(initialApp, true);
  useAppsStore.setState({ apps: [], masterApps: [], loaded: true });
  handlers.set("detect_installed_games", () => []);
  void i18n.changeLanguage("en");
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const renderApps = () =>
  render(
    <>
      <Toast />
      <AppsScreen />
    </>,
  );

describe("apps screen", () => {
  it("locks the list while connecting, not in error; coming-soon apps have no switch", async () => {
    useAppsStore.setState({
      apps: [cs2, valorant],
      masterApps: [
        { ...cs2, added: true },
        { ...valorant, added: true },
      ],
    });
    useAppStore.getState().setTunnelStatus("connecting");
    renderApps();
    expect(screen.getByRole("switch", { name: "Counter-Strike 2" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Remove VALORANT" })).toBeDisabled();
    expect(screen.getByText("Disconnect the tunnel to change the app list.")).toBeInTheDocument();
    expect(screen.getByText("Coming soon")).toBeInTheDocument();
    expect(screen.queryByText("Available Games")).toBeNull();

    act(() => useAppStore.getState().setTunnelStatus("error"));
    expect(screen.getByRole("switch", { name: "Counter-Strike 2" })).toBeEnabled();
    expect(screen.queryByText("Disconnect the tunnel to change the app list.")).toBeNull();
  });

  it("scans with a counted toast and adds from the catalogue", async () => {
    useAppsStore.setState({ masterApps: [{ ...cs2, added: false }, { ...valorant, added: false }] });
    renderApps();
    expect(screen.getByText("No supported games detected yet.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Add VALORANT" })).toBeDisabled();

    handlers.set("detect_installed_games", () => [found]);
    await userEvent.click(screen.getByRole("button", { name: "Scan for games" }));
    expect(await screen.findByText("Found 1 game.")).toBeInTheDocument();
    expect(screen.getByText(found.exePath)).toBeInTheDocument();

    handlers.set("add_user_app", () => null);
    handlers.set("get_user_apps", () => [cs2]);
    handlers.set("get_master_apps", () => [{ ...cs2, added: true }, { ...valorant, added: false }]);
    await userEvent.click(screen.getByRole("button", { name: "Add Counter-Strike 2" }));
    expect(await screen.findByRole("switch", { name: "Counter-Strike 2" })).toBeChecked();
    expect(calls).toContainEqual({ cmd: "add_user_app", args: { id: "cs2" } });

    handlers.set("detect_installed_games", () => Promise.reject(undefined));
    await userEvent.click(screen.getByRole("button", { name: "Scan for games" }));
    expect(await screen.findByText("Scan failed. Please try again.")).toBeInTheDocument();
  });

  it.each([
    [0, "No supported games found.", []],
    [1, "Found 1 game.", [found]],
    [2, "Found 2 games.", [found, { id: "dota2", name: "Dota 2", exePath: "/games/dota2.exe" }]],
  ])("a scan finding %i games shows the success toast %s", async (_, text, games) => {
    renderApps();
    handlers.set("detect_installed_games", () => games);
    await userEvent.click(screen.getByRole("button", { name: "Scan for games" }));
    await waitFor(() => expect(useAppStore.getState().toast).toEqual({ message: text, type: "success" }));
    expect(screen.getByText(text)).toBeInTheDocument();
    if (games.length === 0) expect(screen.getByText("No supported games detected yet.")).toBeInTheDocument();
  });

  it.each(["App not in your list: cs2", CONNECTION_CLOSED])(
    "a switch change refused with %j flips back, with no message and no list read again",
    async (refusal) => {
      useAppsStore.setState({ apps: [cs2] });
      const answer = deferred<null>();
      handlers.set("set_user_app_enabled", () => answer.promise);
      renderApps();
      const toggle = screen.getByRole("switch", { name: "Counter-Strike 2" });
      await userEvent.click(toggle);
      expect(toggle).not.toBeChecked();
      await act(async () => answer.reject(refusal));
      expect(toggle).toBeChecked();
      expect(useAppStore.getState().toast).toBeNull();
      expect(calls.map((c) => c.cmd)).toEqual(["detect_installed_games", "set_user_app_enabled"]);
    },
  );

  it("two quick switch changes: each refusal sets the switch against what its own change asked", async () => {
    useAppsStore.setState({ apps: [cs2] });
    const refused = "App not in your list: cs2";
    const answers: ReturnType<typeof deferred<null>>[] = [];
    handlers.set("set_user_app_enabled", () => {
      answers.push(deferred<null>());
      return answers[answers.length - 1].promise;
    });
    const store = useAppsStore.getState();
    // Off then on, both refused, the second answered first: its refusal turns the switch off,
    // the first's on again, as it was.
    const off = store.setEnabled("cs2", false);
    const on = store.setEnabled("cs2", true);
    answers[1].reject(refused);
    await on;
    expect(useAppsStore.getState().apps[0].enabled).toBe(false);
    answers[0].reject(refused);
    await off;
    expect(useAppsStore.getState().apps[0].enabled).toBe(true);

    // Off, which goes through, then on, refused: off, as the program has it.
    const ok = store.setEnabled("cs2", false);
    const no = store.setEnabled("cs2", true);
    answers[2].resolve(null);
    answers[3].reject(refused);
    await Promise.all([ok, no]);
    expect(useAppsStore.getState().apps[0].enabled).toBe(false);
    expect(calls.filter((c) => c.cmd !== "set_user_app_enabled")).toEqual([]);
  });

  it("a change whose save failed stays as the user made it, with the program's text in the toast", async () => {
    const full = "failed to write /home/p/.local/share/com.pelnira.app/settings.json.tmp0c1d2e3f: No space left on device";
    const apex = { id: "apex", name: "Apex Legends", exeName: "r5apex.exe", status: "active", enabled: true };
    // The program's side: it keeps each change for its run and says why the file did not take it.
    let list = [cs2];
    const master = () =>
      [cs2, apex].map(({ id, name, exeName, status }) => ({ id, name, exeName, status, added: list.some((a) => a.id === id) }));
    const keeps = (change: (args: Record<string, unknown>) => typeof list) => (args: Record<string, unknown>) => {
      list = change(args);
      return Promise.reject(full);
    };
    handlers.set("get_user_apps", () => list);
    handlers.set("get_master_apps", master);
    handlers.set("add_user_app", keeps(() => [...list, apex]));
    handlers.set("set_user_app_enabled", keeps(({ id, enabled }) => list.map((a) => (a.id === id ? { ...a, enabled: enabled === true } : a))));
    handlers.set("remove_user_app", keeps(({ id }) => list.filter((a) => a.id !== id)));
    useAppsStore.setState({ apps: list, masterApps: master() });
    renderApps();
    const shown = async () => {
      await waitFor(() => expect(useAppStore.getState().toast).toEqual({ message: full, type: "error" }));
      act(() => useAppStore.getState().clearToast());
    };

    await userEvent.click(screen.getByRole("button", { name: "Add Apex Legends" }));
    await shown();
    expect(screen.getByRole("switch", { name: "Apex Legends" })).toBeChecked();
    expect(screen.queryByRole("button", { name: "Add Apex Legends" })).toBeNull();

    await userEvent.click(screen.getByRole("switch", { name: "Apex Legends" }));
    await shown();
    expect(screen.getByRole("switch", { name: "Apex Legends" })).not.toBeChecked();

    await userEvent.click(screen.getByRole("button", { name: "Remove Counter-Strike 2" }));
    await shown();
    expect(screen.queryByRole("switch", { name: "Counter-Strike 2" })).toBeNull();
    expect(screen.getByRole("button", { name: "Add Counter-Strike 2" })).toBeEnabled();
  });

  it("a failed removal without a text shows the fallback toast", async () => {
    useAppsStore.setState({ apps: [cs2] });
    handlers.set("remove_user_app", () => Promise.reject(""));
    renderApps();
    await userEvent.click(screen.getByRole("button", { name: "Remove Counter-Strike 2" }));
    expect(await screen.findByText("Failed to remove app")).toBeInTheDocument();
  });
});

describe("game-detection onboarding", () => {
  beforeEach(() => {
    device.needsGameDetection = true;
    device.markGameDetectionDone = vi.fn(async (): Promise<void> => {});
  });
  const settle = () =>
    act(async () => {
      for (let i = 0; i < 20; i++) await Promise.resolve();
    });

  it("shows at once over the language gate, detecting for at least a second; a stored Continue closes it", async () => {
    vi.useFakeTimers();
    handlers.set("detect_installed_games", () => [found]);
    render(
      <>
        <LanguageGate />
        <GameDetectionOnboarding />
      </>,
    );
    await settle();
    expect(screen.getByText("Detecting installed games…")).toBeInTheDocument();
    expect(screen.getByText("Choose your language")).toBeInTheDocument();
    await act(async () => vi.advanceTimersByTime(MIN_DETECTING_MS - 50));
    expect(screen.queryByText("Games found")).toBeNull();
    await act(async () => vi.advanceTimersByTime(50));
    expect(screen.getByText("Games found")).toBeInTheDocument();
    vi.useRealTimers();

    device.markGameDetectionDone.mockImplementationOnce(() => Promise.reject("disk full"));
    await userEvent.click(screen.getByRole("button", { name: "Continue" }));
    expect(screen.getByText("Games found")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Continue" }));
    await waitFor(() => expect(screen.queryByText("Games found")).toBeNull());
    expect(device.markGameDetectionDone).toHaveBeenCalledTimes(2);
    expect(calls.filter((c) => c.cmd === "detect_installed_games")).toHaveLength(1);
    // The gate was underneath all along and is what the user meets next.
    expect(screen.getByText("Choose your language")).toBeInTheDocument();
  });

  it("not needed: nothing shows; a failed scan reads as none found", async () => {
    useAppStore.setState({ localeChosen: true });
    device.needsGameDetection = false;
    const { unmount } = render(<GameDetectionOnboarding />);
    await settle();
    expect(calls.some((c) => c.cmd === "detect_installed_games")).toBe(false);
    unmount();

    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    device.needsGameDetection = true;
    handlers.set("detect_installed_games", () => Promise.reject("registry unreadable"));
    render(<GameDetectionOnboarding />);
    expect(await screen.findByText("No games found yet", {}, { timeout: 3000 })).toBeInTheDocument();
    expect(error).toHaveBeenCalledWith("[game-detection] scan failed: registry unreadable");
  });
});
