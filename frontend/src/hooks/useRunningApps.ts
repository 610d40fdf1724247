import { useEffect } from "react";
import { listen } from "../api/bridge";
import { getRunningApps } from "../api/commands";
import { useAppStore } from "../stores/app-store";

/** Ids of the catalogue apps running now, kept fresh from the process monitor's event. */
export function useRunningApps(): string[] {
  const runningAppIds = useAppStore((s) => s.runningAppIds);

  useEffect(() => {
    let gone = false;
    const setIds = useAppStore.getState().setRunningAppIds;
    getRunningApps()
      .then((ids) => {
        if (!gone) setIds(ids);
      })
      .catch(() => {});
    const registration = listen<string[]>("running-apps", (e) => {
      if (!gone) setIds(e.payload);
    });
    return () => {
      gone = true;
      void registration.then((un) => un());
    };
  }, []);

  return runningAppIds;
}
