// The whole page rendered at an address, and the answers a signed-in page's start-up needs.
import { render } from "@testing-library/react";
import { BrowserRouter } from "react-router";
import { handlers } from "./fake-bridge";

const { App } = await import("../src/App");

export function renderAt(path: string) {
  window.history.replaceState(null, "", path);
  return render(
    <BrowserRouter>
      <App />
    </BrowserRouter>,
  );
}

/** A signed-in user whose game scan is done, no apps, no tunnel; `servers` is the device's list. */
export function signedInBackend(servers: unknown[]) {
  handlers.set("get_settings", () => ({ notifications: true, theme: null, locale: "en" }));
  handlers.set("get_user_apps", () => []);
  handlers.set("get_master_apps", () => []);
  handlers.set("get_tunnel_status", () => ({ status: "disconnected", serverId: null, connectedSince: null }));
  handlers.set("get_running_apps", () => []);
  handlers.set("get_auth_state", () => ({ status: "signed_in", user: { id: "u", email: "u@x" }, offline: false }));
  handlers.set("plugin:updater|check", () => null);
  handlers.set("plugin:store|get", () => true);
  handlers.set("plugin:store|set", () => null);
  handlers.set("plugin:store|save", () => null);
  handlers.set("init_device", () => "pubkey");
  handlers.set("set_sentry_user", () => null);
  handlers.set("sync_servers", () => servers);
  handlers.set("get_me", () => ({ id: "u" }));
  handlers.set("ping_server_nodes", () => []);
}
