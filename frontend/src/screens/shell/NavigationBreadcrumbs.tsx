import { useEffect, useRef } from "react";
import { useLocation } from "react-router";

/** Tells `navigated` of every change of the page's path, for crash reports; draws nothing. */
export function NavigationBreadcrumbs({ navigated }: { navigated: (from: string, to: string) => void }) {
  const { pathname } = useLocation();
  const previous = useRef<string | null>(null);
  useEffect(() => {
    if (previous.current !== null && previous.current !== pathname) navigated(previous.current, pathname);
    previous.current = pathname;
  }, [pathname, navigated]);
  return null;
}
