import { useEffect, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { isBridgeRefused, subscribeBridgeRefused } from "./api/bridge";
import { getSettings } from "./api/commands";
import { Spinner } from "./components/ui/spinner";
import { useBridgeEvent } from "./hooks/useBridgeEvent";
import { isLocale } from "./i18n";
import { errorMessage } from "./lib/errors";
import { readTunnelStatus } from "./lib/tunnel";
import { checkForUpdate } from "./lib/update";
import { Frame } from "./screens/shell/Frame";
import { isThemeId, useAppStore } from "./stores/app-store";
import { useAppsStore } from "./stores/apps-store";
import { useMatchTestStore } from "./stores/match-test-store";
import { useUpdateStore } from "./stores/update-store";

async function applyStoredSettings(): Promise<void> {
  try {
    const info = await getSettings();
    const app = useAppStore.getState();
    app.setNotifications(info.notifications);
    if (isThemeId(info.theme)) app.setTheme(info.theme);
    if (isLocale(info.locale)) app.setLocale(info.locale);
    else app.setLocaleChosen(false);
  } catch {
    // The defaults stay; the language gate asks once a user is signed in.
  }
}

/** Follows the tunnel for the page's whole life: the event's text at once, then a fresh read. */
function useTunnelFollowing(): void {
  useBridgeEvent<string>("tunnel-status", (status) => {
    useAppStore.getState().setTunnelStatus(status);
    void readTunnelStatus();
    const test = useMatchTestStore.getState();
    if ((status === "disconnected" || status === "error") && test.state.kind === "active") {
      test.deactivate();
    }
  });
  useEffect(() => {
    void readTunnelStatus();
  }, []);
}

/** Shown instead of everything once the program has refused this page's session. */
function BridgeRefused() {
  const { t } = useTranslation();
  return (
    <div className="flex h-screen items-center justify-center bg-background p-8 text-center font-theme-body">
      <p role="alert" className="max-w-[320px] text-sm text-muted-foreground">
        {t("bridge.refused")}
      </p>
    </div>
  );
}

export function App() {
  const theme = useAppStore((s) => s.theme);
  const [loading, setLoading] = useState(true);
  const refused = useSyncExternalStore(subscribeBridgeRefused, isBridgeRefused);

  useEffect(() => {
    document.documentElement.setAttribute("data-theme", theme);
  }, [theme]);

  useEffect(() => {
    let gone = false;
    void Promise.allSettled([applyStoredSettings(), useAppsStore.getState().hydrate()]).then(() => {
      if (!gone) setLoading(false);
    });
    checkForUpdate()
      .then((update) => {
        if (update) useUpdateStore.getState().setAvailable(update);
      })
      .catch((e) => {
        console.warn(`[app] startup update check failed: ${errorMessage(e)}`);
      });
    return () => {
      gone = true;
    };
  }, []);

  useTunnelFollowing();

  if (refused) return <BridgeRefused />;
  if (loading) {
    return (
      <div className="flex h-screen items-center justify-center bg-background">
        <Spinner />
      </div>
    );
  }
  return <Frame />;
}
