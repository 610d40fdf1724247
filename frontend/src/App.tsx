import { useEffect, useState } from "react";
import { listen } from "./api/bridge";
import { getSettings, getTunnelStatus } from "./api/commands";
import { Spinner } from "./components/ui/spinner";
import { isLocale } from "./i18n";
import { errorMessage } from "./lib/errors";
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

/** Follows the tunnel for the page's whole life; only the newest status read is applied. */
function useTunnelFollowing(): void {
  useEffect(() => {
    let gone = false;
    let reads = 0;
    const read = () => {
      const mine = ++reads;
      getTunnelStatus()
        .then((info) => {
          if (!gone && mine === reads) useAppStore.getState().setTunnel(info);
        })
        .catch(() => {});
    };
    const registration = listen<string>("tunnel-status", (e) => {
      const status = e.payload;
      useAppStore.getState().setTunnelStatus(status);
      read();
      const test = useMatchTestStore.getState();
      if ((status === "disconnected" || status === "error") && test.state.kind === "active") {
        test.deactivate();
      }
    });
    read();
    return () => {
      gone = true;
      void registration.then((un) => un());
    };
  }, []);
}

export function App() {
  const theme = useAppStore((s) => s.theme);
  const [loading, setLoading] = useState(true);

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

  if (loading) {
    return (
      <div className="flex h-screen items-center justify-center bg-background">
        <Spinner />
      </div>
    );
  }
  return <Frame />;
}
