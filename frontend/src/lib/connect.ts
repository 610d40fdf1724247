// The one connect flow, used by the manual server list and by the match test's results.
import { connectTunnel, disconnectTunnel } from "../api/commands";
import i18n from "../i18n";
import { useAppStore } from "../stores/app-store";
import { errorText } from "./errors";
import { gameNotFoundName } from "./servers";
import { readTunnelStatus } from "./tunnel";

// How the stand-ins of this build say that a step needs more rights than the program has,
// whichever step it is.
const NEEDS_ROOT = /\bneeds root\b/i;

/** Resolves true when the tunnel command succeeded; never rejects. */
export async function connectToServer(serverId: string): Promise<boolean> {
  const app = useAppStore.getState();
  if (app.connectBusy) return false;
  app.setConnectBusy(true);
  try {
    const status = useAppStore.getState().tunnel.status;
    if (status === "connected" || status === "connecting") await disconnectTunnel("switch_server");
    await connectTunnel(serverId);
    return true;
  } catch (e) {
    const text = errorText(e);
    if (text.includes("Already connected")) {
      await readTunnelStatus();
      return false;
    }
    await disconnectTunnel("connect_cleanup").catch(() => {});
    const game = gameNotFoundName(text);
    const message = game
      ? i18n.t("dashboard.toast.gameNotFound", { name: game })
      : NEEDS_ROOT.test(text)
        ? i18n.t("dashboard.toast.needsRoot", { message: text.trim() })
        : text || i18n.t("dashboard.toast.tunnelError");
    useAppStore.getState().showToast(message, "error");
    return false;
  } finally {
    useAppStore.getState().setConnectBusy(false);
  }
}
