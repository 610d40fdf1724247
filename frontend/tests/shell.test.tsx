import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { BrowserRouter } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { calls, deferred, emit, handlers, resetFakeBridge, setBridgeDown } from "./fake-bridge";

vi.mock("../src/api/bridge", () => import("./fake-bridge"));

const { App } = await import("../src/App");
const { useAppStore } = await import("../src/stores/app-store");
const { useAppsStore } = await import("../src/stores/apps-store");
const { isNavActive } = await import("../src/screens/shell/BottomNav");
const i18n = (await import("../src/i18n")).default;

const signedIn = { status: "signed_in", user: { id: "user_1", email: "a@b.c" }, offline: false };
const cs2 = { id: "cs2", name: "Counter-Strike 2", exeName: "cs2.exe", status: "active", enabled: true };
const dota = { id: "dota2", name: "Dota 2", exeName: "dota2.exe", status: "active", enabled: true };

function backend(settings: object = { notifications: true, theme: null, locale: "en" }) {
  handlers.set("get_settings", () => settings);
  handlers.set("get_user_apps", () => []);
  handlers.set("get_master_apps", () => []);
  handlers.set("get_tunnel_status", () => ({ status: "disconnected", serverId: null, connectedSince: null }));
  handlers.set("get_running_apps", () => []);
  handlers.set("get_auth_state", () => ({ status: "signed_out" }));
  handlers.set("plugin:updater|check", () => null);
  handlers.set("plugin:store|set", () => null);
  handlers.set("plugin:store|save", () => null);
}

function renderAt(path: string) {
  window.history.replaceState(null, "", path);
  return render(
    <BrowserRouter>
      <App />
    </BrowserRouter>,
  );
}

const initial = useAppStore.getState();
beforeEach(() => {
  resetFakeBridge();
  useAppStore.setState(initial, true);
  useAppsStore.setState({ apps: [], masterApps: [], loaded: false });
  document.documentElement.removeAttribute("data-theme");
  void i18n.changeLanguage("en");
});
afterEach(() => vi.restoreAllMocks());

describe("start-up", () => {
  it("shows only the spinner until get_settings settles, then the login screen at /login", async () => {
    backend();
    const settings = deferred<object>();
    handlers.set("get_settings", () => settings.promise);
    renderAt("/apps");
    await waitFor(() => expect(useAppsStore.getState().loaded).toBe(true));
    expect(screen.getByRole("status", { name: "Loading" })).toBeInTheDocument();
    expect(screen.queryByLabelText("Close")).toBeNull();

    await act(async () => settings.resolve({ notifications: false, theme: "hud", locale: "tr" }));
    expect(await screen.findByText("Tarayıcıyla giriş yap")).toBeInTheDocument();
    expect(window.location.pathname).toBe("/login");
    expect(document.documentElement.getAttribute("data-theme")).toBe("hud");
    expect(useAppStore.getState()).toMatchObject({ notifications: false, locale: "tr", localeChosen: true });
  });

  it("the document's language is the chosen one, from the stored value on", async () => {
    document.documentElement.removeAttribute("lang");
    backend({ notifications: true, theme: null, locale: "tr" });
    renderAt("/login");
    await screen.findByText("Tarayıcıyla giriş yap");
    expect(document.documentElement.lang).toBe("tr");
    await userEvent.click(screen.getByRole("button", { name: "EN" }));
    await screen.findByText("Sign in with browser");
    expect(document.documentElement.lang).toBe("en");
    await userEvent.click(screen.getByRole("button", { name: "TR" }));
    expect(document.documentElement.lang).toBe("tr");
  });

  it("a theme outside the three stays unapplied and is not written back; no locale leaves it unchosen", async () => {
    backend({ notifications: true, theme: "solarized", locale: "de" });
    renderAt("/login");
    await screen.findByText("Sign in with browser");
    expect(document.documentElement.getAttribute("data-theme")).toBe("clean-dark");
    expect(useAppStore.getState().localeChosen).toBe(false);
    expect(calls.filter((c) => c.cmd === "plugin:store|set")).toEqual([]);
  });

  it("the program going is said at once with where its address is; a tab without a token never was connected", async () => {
    backend();
    handlers.set("plugin:app|page_url_file", () => "/run/user/0/com.pelnira.app/page-url");
    renderAt("/login");
    await screen.findByRole("button", { name: "Sign in with browser" });
    await waitFor(() => expect(calls.some((c) => c.cmd === "plugin:app|page_url_file")).toBe(true));
    act(() => setBridgeDown("lost"));
    const alert = screen.getByRole("alert");
    expect(alert).toHaveTextContent("Pelnira has stopped or restarted, so this page is no longer connected.");
    expect(alert).toHaveTextContent("writes its current address to this file: /run/user/0/com.pelnira.app/page-url");
    act(() => setBridgeDown(null));
    expect(await screen.findByRole("button", { name: "Sign in with browser" })).toBeInTheDocument();

    window.sessionStorage.clear();
    act(() => setBridgeDown("no_token"));
    expect(screen.getByRole("alert")).toHaveTextContent(
      "This page is not connected to Pelnira. Open it from the address Pelnira gives for it.",
    );
    expect(screen.getByRole("alert")).not.toHaveTextContent("no longer");
    act(() => setBridgeDown(null));
  });

  it("a failed update check is a warning line and nothing else", async () => {
    backend();
    handlers.set("plugin:updater|check", () => Promise.reject(new Error("no endpoint configured")));
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    renderAt("/login");
    await screen.findByText("Sign in with browser");
    await waitFor(() =>
      expect(warn).toHaveBeenCalledWith("[app] startup update check failed: no endpoint configured"),
    );
  });
});

describe("signed in", () => {
  it("replaces /login by /, asks for a language, and the status bar names running apps", async () => {
    backend({ notifications: true, theme: null, locale: null });
    handlers.set("get_auth_state", () => signedIn);
    handlers.set("get_user_apps", () => [cs2, dota]);
    handlers.set("get_running_apps", () => ["unknown", "dota2", "cs2"]);
    renderAt("/login");
    expect(await screen.findByText("Choose your language")).toBeInTheDocument();
    await waitFor(() => expect(window.location.pathname).toBe("/"));
    expect(await screen.findByText("Dota 2 +1 detected")).toBeInTheDocument();

    await userEvent.click(screen.getByRole("button", { name: "Türkçe" }));
    expect(screen.queryByText("Dilini seç")).toBeNull();
    expect(screen.getByText("Dota 2 +1 algılandı")).toBeInTheDocument();
    expect(calls).toContainEqual({
      cmd: "plugin:store|set", args: { path: "settings.json", key: "locale", value: "tr" },
    });
    act(() => emit("running-apps", []));
    expect(await screen.findByText("Uygulama algılanmadı")).toBeInTheDocument();
    expect(screen.getByText("v0.23.0")).toBeInTheDocument();
  });

  it("routes ignore case and mark the navigation item; an auth event signs out", async () => {
    backend();
    handlers.set("get_auth_state", () => signedIn);
    renderAt("/Apps");
    const nav = await screen.findByRole("navigation");
    expect(within(nav).getByRole("link", { name: "Apps" })).toHaveAttribute("aria-current", "page");
    expect(within(nav).getByRole("link", { name: "Dashboard" })).not.toHaveAttribute("aria-current");
    expect(document.querySelector('[data-screen="apps"]')).not.toBeNull();

    act(() => emit("auth://state", { status: "signed_out" }));
    expect(await screen.findByText("Sign in with browser")).toBeInTheDocument();
    expect(window.location.pathname).toBe("/login");
  });

  it("a new user's game detection paints over the language gate, which shows after Continue", async () => {
    backend({ notifications: true, theme: null, locale: null });
    handlers.set("get_auth_state", () => signedIn);
    handlers.set("init_device", () => "pubkey");
    handlers.set("set_sentry_user", () => null);
    handlers.set("sync_servers", () => []);
    handlers.set("get_me", () => ({ id: "user_1" }));
    handlers.set("telemetry_beat", () => null);
    handlers.set("plugin:store|get", () => null);
    handlers.set("detect_installed_games", () => []);
    renderAt("/");
    const overlay = await waitFor(() => {
      const el = document.querySelector<HTMLElement>('[data-overlay="game-detection"]');
      expect(el).not.toBeNull();
      return el!;
    });
    const gate = screen.getByText("Choose your language").closest<HTMLElement>(".absolute")!;
    // Same stacking level, the overlay later in the frame: it is the one on top.
    expect(gate.className).toMatch(/\bz-50\b/);
    expect(overlay.className).toMatch(/\bz-50\b/);
    expect(gate.compareDocumentPosition(overlay) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();

    await userEvent.click(await screen.findByRole("button", { name: "Continue" }, { timeout: 5000 }));
    await waitFor(() => expect(document.querySelector('[data-overlay="game-detection"]')).toBeNull());
    expect(calls).toContainEqual({
      cmd: "plugin:store|set", args: { path: "settings.json", key: "gamesDetected:user_1", value: true },
    });
    expect(screen.getByText("Choose your language")).toBeInTheDocument();
  });

  it.each([
    ["/", "/", true],
    ["/apps", "/", false],
    ["/apps/x", "/apps", true],
    ["/APPS", "/apps", true],
    ["/appsx", "/apps", false],
  ])("path %s and item %s: active %s", (path, target, active) => {
    expect(isNavActive(path, target)).toBe(active);
  });
});

describe("shell pieces", () => {
  it("an event beats a late get_auth_state answer", async () => {
    backend();
    const answer = deferred<object>();
    handlers.set("get_auth_state", () => answer.promise);
    renderAt("/");
    await screen.findByLabelText("Close");
    // The state is asked for once each reader listens; an event before that would reach no one.
    await waitFor(() => expect(calls.filter((c) => c.cmd === "get_auth_state")).toHaveLength(2));
    act(() => emit("auth://state", signedIn));
    await screen.findByRole("navigation");
    await act(async () => answer.resolve({ status: "signed_out" }));
    expect(screen.getByRole("navigation")).toBeInTheDocument();
  });

  it("a language chosen on the login screen means no language gate after sign-in", async () => {
    backend({ notifications: true, theme: null, locale: null });
    renderAt("/login");
    await userEvent.click(await screen.findByRole("button", { name: "TR" }));
    expect(screen.getByRole("button", { name: "Tarayıcıyla giriş yap" })).toBeInTheDocument();
    act(() => emit("auth://state", signedIn));
    await screen.findByRole("navigation");
    expect(screen.queryByText("Dilini seç")).toBeNull();
    await waitFor(() => expect(window.location.pathname).toBe("/"));
  });

  it("the toast shows its text and goes away when clicked", async () => {
    backend();
    renderAt("/login");
    await screen.findByText("Sign in with browser");
    act(() => useAppStore.getState().showToast("Tunnel error"));
    expect(screen.getByRole("alert")).toHaveTextContent("Tunnel error");
    await userEvent.click(screen.getByRole("alert"));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("sign-in failures show under the button, the generic text for an empty one", async () => {
    backend();
    vi.spyOn(console, "info").mockImplementation(() => {});
    handlers.set("start_browser_sign_in", () => Promise.reject(""));
    handlers.set("plugin:app|website_url", () => "https://site.example/");
    renderAt("/login");
    await userEvent.click(await screen.findByText("Sign in with browser"));
    expect(await screen.findByText("Could not open browser.")).toBeInTheDocument();

    handlers.set("start_browser_sign_in", () => ({ port: 49152, state: "st" }));
    handlers.set("plugin:opener|open_url", () => null);
    await userEvent.click(screen.getByText("Sign in with browser"));
    expect(await screen.findByText("Waiting for browser sign-in…")).toBeDisabled();
    expect(calls.find((c) => c.cmd === "plugin:opener|open_url")?.args).toEqual({
      url: "https://site.example/auth/desktop?state=st&port=49152&v=2",
    });
  });
});
