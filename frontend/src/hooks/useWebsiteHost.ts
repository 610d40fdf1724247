import { useEffect, useState } from "react";
import { websiteUrl } from "../api/plugins";
import { websiteHost } from "../lib/share";

let cached: Promise<string> | null = null;

/** The website's host name, asked of the native side once per page; empty when it has none. */
export function loadWebsiteHost(): Promise<string> {
  cached ??= websiteUrl().then(
    (url) => websiteHost(url.trim()),
    () => {
      cached = null; // asked again next time: the answer may have been cut off
      return "";
    },
  );
  return cached;
}

export function resetWebsiteHostForTests(): void {
  cached = null;
}

export function useWebsiteHost(): string {
  const [host, setHost] = useState("");
  useEffect(() => {
    let live = true;
    void loadWebsiteHost().then((h) => live && setHost(h));
    return () => {
      live = false;
    };
  }, []);
  return host;
}
