import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { BrowserRouter } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { calls, deferred, emit, handlers, resetFakeBridge } from "./fake-bridge";

vi.mock("../src/api/bridge", () => import("./fake-bridge"));

const { App } = await import("../src/App");
const { useAppStore } = await import("../src/stores/app-store");
const { SIGN_IN_WINDOW_MS } = await import("../src/hooks/useBrowserSignIn");
const i18n = (await import("../src/i18n")).default;

function backend(site: string) {
  handlers.set("get_settings", () => ({ notifications: true, theme: null, locale: "en" }));
  handlers.set("get_user_apps", () => []);
  handlers.set("get_master_apps", () => []);
  handlers.set("get_tunnel_status", () => ({ status: "disconnected", serverId: null, connectedSince: null }));
  handlers.set("get_auth_state", () => ({ status: "signed_out" }));
  handlers.set("plugin:updater|check", () => null);
  handlers.set("plugin:app|website_url", () => site);
  handlers.set("start_browser_sign_in", () => ({ port: 41000, state: "s t" }));
  handlers.set("plugin:opener|open_url", () => null);
}

async function start() {
  window.history.replaceState(null, "", "/login");
  render(
    <BrowserRouter>
      <App />
    </BrowserRouter>,
  );
  return screen.findByRole("button", { name: "Sign in with browser" });
}

const initial = useAppStore.getState();
beforeEach(() => {
  resetFakeBridge();
  useAppStore.setState(initial, true);
  void i18n.changeLanguage("en");
  vi.spyOn(console, "info").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("browser sign-in", () => {
  it.each(["", "   ", "/"])("an empty website address (%j) is refused before any listener or opener", async (site) => {
    backend(site);
    await userEvent.click(await start());
    expect(await screen.findByText("Sign-in is not set up: this build has no website address.")).toBeInTheDocument();
    expect(calls.some((c) => c.cmd === "start_browser_sign_in" || c.cmd === "plugin:opener|open_url")).toBe(false);
    expect(screen.getByRole("button", { name: "Sign in with browser" })).toBeEnabled();
  });

  it("opens the form-encoded address once for two quick clicks and logs where it goes", async () => {
    backend("https://pelnira.example//");
    const opened = deferred<null>();
    handlers.set("plugin:opener|open_url", () => opened.promise);
    const button = await start();
    await userEvent.click(button);
    await userEvent.click(button);
    await act(async () => opened.resolve(null));
    expect(await screen.findByRole("button", { name: "Waiting for browser sign-in…" })).toBeDisabled();
    expect(calls.filter((c) => c.cmd === "start_browser_sign_in")).toHaveLength(1);
    expect(calls.find((c) => c.cmd === "plugin:opener|open_url")?.args.url).toBe(
      "https://pelnira.example/auth/desktop?state=s+t&port=41000&v=2",
    );
    expect(console.info).toHaveBeenCalledWith(
      "[browser-auth] callback listener on 127.0.0.1:41000, opening https://pelnira.example/auth/desktop",
    );
  });

  it("without a browser the wait goes on with the address to copy, and Cancel ends it, in Turkish too", async () => {
    backend("https://pelnira.example");
    // The opener's last line, as the program answers it.
    const said = "xdg-open: no method available for opening '…'";
    handlers.set("plugin:opener|open_url", () => Promise.reject(said));
    handlers.set("cancel_browser_sign_in", () => null);
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await userEvent.click(await start());
    expect(await screen.findByRole("alert")).toHaveTextContent(
      /^Could not open a browser on this computer: xdg-open: no method available for opening '…'$/,
    );
    expect(screen.getByRole("button", { name: "Waiting for browser sign-in…" })).toBeDisabled();
    expect(screen.getByText("Open this address in a browser on this computer to sign in:")).toBeInTheDocument();
    const address = "https://pelnira.example/auth/desktop?state=s+t&port=41000&v=2";
    expect(screen.getByTestId("sign-in-address")).toHaveTextContent(address);
    await userEvent.click(screen.getByRole("button", { name: "Copy" }));
    expect(writeText).toHaveBeenCalledWith(address);
    expect(await screen.findByRole("button", { name: "Copied" })).toBeInTheDocument();

    await act(async () => useAppStore.getState().setLocale("tr"));
    expect(screen.getByText("Giriş yapmak için bu adresi bu bilgisayardaki bir tarayıcıda aç:")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "İptal" }));
    expect(await screen.findByRole("button", { name: "Tarayıcıyla giriş yap" })).toBeEnabled();
    expect(calls.filter((c) => c.cmd === "cancel_browser_sign_in")).toHaveLength(1);
    expect(screen.queryByTestId("sign-in-address")).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Tarayıcıyla giriş yap" }));
    expect(await screen.findByRole("alert")).toHaveTextContent(`Bu bilgisayarda tarayıcı açılamadı: ${said}`);
  });

  it("Cancel ends a wait whose browser did open, and the button starts a new sign-in", async () => {
    backend("https://pelnira.example");
    handlers.set("cancel_browser_sign_in", () => null);
    await userEvent.click(await start());
    await screen.findByText("Waiting for browser sign-in…");
    expect(screen.queryByTestId("sign-in-address")).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await userEvent.click(await screen.findByRole("button", { name: "Sign in with browser" }));
    await screen.findByText("Waiting for browser sign-in…");
    expect(calls.filter((c) => c.cmd === "start_browser_sign_in")).toHaveLength(2);
  });

  it("waiting ends when the listener's window is over, and the button works again", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    backend("https://pelnira.example");
    await userEvent.click(await start());
    await screen.findByText("Waiting for browser sign-in…");
    await act(async () => void vi.advanceTimersByTime(SIGN_IN_WINDOW_MS - 1000));
    expect(screen.getByText("Waiting for browser sign-in…")).toBeInTheDocument();
    await act(async () => void vi.advanceTimersByTime(1000));
    expect(screen.getByText("Sign-in timed out. Please try again.")).toBeInTheDocument();
    const button = screen.getByRole("button", { name: "Sign in with browser" });
    expect(button).toBeEnabled();
    await userEvent.click(button);
    await waitFor(() => expect(calls.filter((c) => c.cmd === "start_browser_sign_in")).toHaveLength(2));
    expect(await screen.findByText("Waiting for browser sign-in…")).toBeInTheDocument();
  });

  it("a failed code exchange ends the waiting with its text, in Turkish too", async () => {
    backend("https://pelnira.example");
    await userEvent.click(await start());
    await screen.findByText("Waiting for browser sign-in…");
    act(() => emit("auth://state", { status: "signed_out" })); // no error: still waiting
    expect(screen.getByText("Waiting for browser sign-in…")).toBeInTheDocument();
    await act(async () => useAppStore.getState().setLocale("tr"));
    act(() => emit("auth://state", { status: "signed_out", error: "ApiError (400): invalid_grant" }));
    expect(await screen.findByText("Giriş başarısız: ApiError (400): invalid_grant")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Tarayıcıyla giriş yap" })).toBeEnabled();
  });
});
