// Puts the page's shared state back as it is at page load and renders the whole page, for tests
// of whole screens. Import it after mocking the bridge with the fake one.
import { render } from "@testing-library/react";
import { BrowserRouter } from "react-router";
import { handlers, resetFakeBridge } from "./fake-bridge";
import { App } from "../src/App";
import i18n from "../src/i18n";
import { resetSweepForTests } from "../src/lib/sweep";
import { useAppStore } from "../src/stores/app-store";
import { useAppsStore } from "../src/stores/apps-store";
import { useMatchTestStore } from "../src/stores/match-test-store";

const initial = useAppStore.getState();

export function resetPageState(): void {
  resetFakeBridge();
  resetSweepForTests();
  useAppStore.setState(initial, true);
  useAppsStore.setState({ apps: [], masterApps: [], loaded: false });
  useMatchTestStore.getState().reset();
  void i18n.changeLanguage("en");
}

export const user = { id: "user_demo", email: "demo@pelnira.test" };
const peer = { publicKey: "k", address: "10.8.0.2" };
export const server = (id: string, slug: string, city: string, country: string, withPeer = true) => ({
  server: { id, slug, city, country, endpoint: "127.0.0.1:51820" },
  peer: withPeer ? peer : null,
});
export const demo = [
  server("srv-ist-1", "ist-1", "Istanbul", "TR"),
  server("srv-fra-1", "fra-1", "Frankfurt", "DE"),
  server("srv-sof-1", "sof-1", "Sofia", "BG"),
];

/** The whole page at `path`. */
export function renderAt(path: string) {
  window.history.replaceState(null, "", path);
  return render(
    <BrowserRouter>
      <App />
    </BrowserRouter>,
  );
}

/** A back end with the demo user signed in, the tunnel down and `servers` (the demo's) listed. */
export function signedInBackend(servers: unknown[] = demo): void {
  handlers.set("get_settings", () => ({ notifications: true, theme: null, locale: "en" }));
  handlers.set("get_user_apps", () => []);
  handlers.set("get_master_apps", () => []);
  handlers.set("get_tunnel_status", () => ({ status: "disconnected", serverId: null, connectedSince: null }));
  handlers.set("get_running_apps", () => []);
  handlers.set("get_auth_state", () => ({ status: "signed_in", user, offline: false }));
  handlers.set("plugin:updater|check", () => null);
  handlers.set("plugin:store|get", () => true);
  handlers.set("plugin:store|set", () => null);
  handlers.set("plugin:store|save", () => null);
  handlers.set("init_device", () => "pubkey");
  handlers.set("set_sentry_user", () => null);
  handlers.set("sync_servers", () => servers);
  handlers.set("retry_enroll", () => servers);
  handlers.set("get_me", () => ({ id: user.id }));
}
