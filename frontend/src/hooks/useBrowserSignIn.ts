import { useCallback, useEffect, useRef, useState } from "react";
import { cancelBrowserSignIn, startBrowserSignIn } from "../api/commands";
import { openUrl, websiteUrl } from "../api/plugins";
import type { AuthStatePayload, BrowserSignInStart } from "../api/types";
import i18n from "../i18n";
import { errorMessage } from "../lib/errors";
import { useBridgeEvent } from "./useBridgeEvent";

export type BrowserSignInStatus = "idle" | "awaiting_browser" | "error";

// The native listener closes this long after it starts; no sign-in can finish afterwards.
export const SIGN_IN_WINDOW_MS = 300_000;

export function signInAddress(site: string, start: BrowserSignInStart): string {
  const base = site.replace(/\/+$/, "");
  const query = new URLSearchParams({ state: start.state, port: String(start.port), v: "2" });
  return `${base}/auth/desktop?${query.toString()}`;
}

// Only an error object or a text carries a message; anything else gets the generic text. The
// opener's failure is its tool's last word (one line), said of this computer's browser.
function openBrowserError(e: unknown, key: "login.error.openBrowser" | "login.error.noBrowser"): string {
  const message = e instanceof Error || typeof e === "string" ? errorMessage(e) : "";
  return message ? i18n.t(key, { message }) : i18n.t("login.error.openBrowserGeneric");
}

/**
 * The login button's flow: start the loopback listener, then open the website in the browser.
 * When no browser opens (a machine without a desktop), the wait goes on with the address shown,
 * to be opened in a browser by hand; `cancel` ends the wait and closes the listener.
 */
export function useBrowserSignIn() {
  const [status, setStatus] = useState<BrowserSignInStatus>("idle");
  const [error, setError] = useState<string | null>(null);
  // The sign-in address, shown only to the user who asked for it: it carries the state value.
  const [address, setAddress] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);
  const inFlight = useRef(false);

  const fail = useCallback((text: string) => {
    setStatus("error");
    setError(text);
    setAddress(null);
  }, []);

  const startSignIn = useCallback(async () => {
    if (inFlight.current) return;
    inFlight.current = true;
    try {
      // Without a website there is nothing to open: say so rather than start a listener.
      const site = (await websiteUrl()).trim().replace(/\/+$/, "");
      if (!site) {
        fail(i18n.t("login.error.noWebsite"));
        return;
      }
      const start = await startBrowserSignIn();
      console.info(
        `[browser-auth] callback listener on 127.0.0.1:${start.port}, opening ${site}/auth/desktop`,
      );
      const url = signInAddress(site, start);
      try {
        await openUrl(url);
        setError(null);
        setAddress(null);
      } catch (e) {
        // The listener is up: the address can still be opened in a browser by hand.
        setError(openBrowserError(e, "login.error.noBrowser"));
        setAddress(url);
      }
      setStatus("awaiting_browser");
      setAttempt((n) => n + 1);
    } catch (e) {
      fail(openBrowserError(e, "login.error.openBrowser"));
    } finally {
      inFlight.current = false;
    }
  }, [fail]);

  // Waiting ends when the listener's window is over or the exchange reports its failure; the
  // button is usable again either way.
  useEffect(() => {
    if (status !== "awaiting_browser") return;
    const timer = setTimeout(() => fail(i18n.t("login.error.timedOut")), SIGN_IN_WINDOW_MS);
    return () => clearTimeout(timer);
  }, [status, attempt, fail]);
  useBridgeEvent<AuthStatePayload>(
    "auth://state",
    (p) => {
      if (!p || p.status === "signed_in" || !p.error) return;
      fail(i18n.t("login.error.failed", { message: p.error }));
    },
    { enabled: status === "awaiting_browser" },
  );

  const cancel = useCallback(() => {
    setStatus("idle");
    setError(null);
    setAddress(null);
    void cancelBrowserSignIn().catch(() => {});
  }, []);

  return { status, error, address, startSignIn, cancel };
}
