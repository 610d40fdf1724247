import { useEffect, useState } from "react";

/** The current time, redrawn every `periodMs` while `active`; restarts when `key` changes. */
export function useNow(active: boolean, periodMs = 1000, key?: unknown): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    setNow(Date.now());
    if (!active) return;
    const timer = setInterval(() => setNow(Date.now()), periodMs);
    return () => clearInterval(timer);
  }, [active, periodMs, key]);
  return now;
}
