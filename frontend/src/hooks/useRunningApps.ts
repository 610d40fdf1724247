import { getRunningApps } from "../api/commands";
import { useAppStore } from "../stores/app-store";
import { useBridgeEvent } from "./useBridgeEvent";

/** Ids of the catalogue apps running now, kept fresh from the process monitor's event. */
export function useRunningApps(): string[] {
  const runningAppIds = useAppStore((s) => s.runningAppIds);

  useBridgeEvent<string[]>("running-apps", (ids) => useAppStore.getState().setRunningAppIds(ids), {
    onListening: (live) => {
      getRunningApps()
        .then((ids) => {
          if (live()) useAppStore.getState().setRunningAppIds(ids);
        })
        .catch(() => {});
    },
  });

  return runningAppIds;
}
