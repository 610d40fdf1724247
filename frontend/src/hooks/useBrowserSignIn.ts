import { useCallback, useRef, useState } from "react";
import { startBrowserSignIn } from "../api/commands";
import { openUrl, websiteUrl } from "../api/plugins";
import type { BrowserSignInStart } from "../api/types";
import i18n from "../i18n";

export type BrowserSignInStatus = "idle" | "awaiting_browser" | "error";

export function signInAddress(site: string, start: BrowserSignInStart): string {
  const base = site.replace(/\/+$/, "");
  const query = new URLSearchParams({ state: start.state, port: String(start.port), v: "2" });
  return `${base}/auth/desktop?${query.toString()}`;
}

function failureMessage(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  return "";
}

/** The login button's flow: start the loopback listener, then open the website in the browser. */
export function useBrowserSignIn() {
  const [status, setStatus] = useState<BrowserSignInStatus>("idle");
  const [error, setError] = useState<string | null>(null);
  const inFlight = useRef(false);

  const startSignIn = useCallback(async () => {
    if (inFlight.current) return;
    inFlight.current = true;
    try {
      const start = await startBrowserSignIn();
      const site = (await websiteUrl()).replace(/\/+$/, "");
      console.info(
        `[browser-auth] callback listener on 127.0.0.1:${start.port}, opening ${site}/auth/desktop`,
      );
      await openUrl(signInAddress(site, start));
      setStatus("awaiting_browser");
      setError(null);
    } catch (e) {
      const message = failureMessage(e);
      setStatus("error");
      setError(
        message
          ? i18n.t("login.error.openBrowser", { message })
          : i18n.t("login.error.openBrowserGeneric"),
      );
    } finally {
      inFlight.current = false;
    }
  }, []);

  return { status, error, startSignIn };
}
