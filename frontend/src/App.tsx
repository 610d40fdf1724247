import { useEffect, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { bridgeDown, subscribeBridgeDown, type BridgeDown } from "./api/bridge";
import { getSettings } from "./api/commands";
import { Spinner } from "./components/ui/spinner";
import { useBridgeEvent } from "./hooks/useBridgeEvent";
import { isLocale } from "./i18n";
import { errorMessage } from "./lib/errors";
import { knownPageUrlFile, learnPageUrlFile } from "./lib/page-address";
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

const DOWN_TEXT: Record<Exclude<BridgeDown, null>, string> = {
  no_token: "bridge.noToken",
  refused: "bridge.refused",
  lost: "bridge.lost",
};

/** Shown instead of everything while the page cannot reach the program, with where to go. */
function NotConnected({ reason }: { reason: Exclude<BridgeDown, null> }) {
  const { t } = useTranslation();
  const file = knownPageUrlFile();
  return (
    <div className="flex h-screen items-center justify-center bg-background p-8 text-center font-theme-body">
      <div role="alert" className="flex max-w-[320px] flex-col gap-3 text-sm text-muted-foreground">
        <p>{t(DOWN_TEXT[reason])}</p>
        {file && (
          <p>
            {t("bridge.addressFile")}{" "}
            <code className="font-mono text-xs break-all text-foreground">{file}</code>
          </p>
        )}
      </div>
    </div>
  );
}

export function App() {
  const theme = useAppStore((s) => s.theme);
  const locale = useAppStore((s) => s.locale);
  const [loading, setLoading] = useState(true);
  const down = useSyncExternalStore(subscribeBridgeDown, bridgeDown);

  useEffect(() => {
    document.documentElement.setAttribute("data-theme", theme);
  }, [theme]);
  // The browser upper-cases and hyphenates by the document's language: Turkish capitals need
  // "tr" to get their dotted İ.
  useEffect(() => {
    document.documentElement.lang = locale;
  }, [locale]);

  useEffect(() => {
    let gone = false;
    void learnPageUrlFile();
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

  if (down) return <NotConnected reason={down} />;
  if (loading) {
    return (
      <div className="flex h-screen items-center justify-center bg-background">
        <Spinner />
      </div>
    );
  }
  return <Frame />;
}
