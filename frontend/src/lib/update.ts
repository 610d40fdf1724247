import { CONNECTION_CLOSED, listen, type UnlistenFn } from "../api/bridge";
import {
  UPDATER_PROGRESS_EVENT,
  relaunch,
  updaterCheck,
  updaterDownloadAndInstall,
  type UpdaterProgress,
} from "../api/plugins";
import { useUpdateStore, type UpdateRecord } from "../stores/update-store";
import { errorMessage } from "./errors";

/** Asks the updater whether a newer version is offered. */
export async function checkForUpdate(): Promise<UpdateRecord | null> {
  const update = await updaterCheck();
  if (!update) return null;
  return {
    version: update.version,
    tag: `v${update.version}`,
    date: update.date ?? null,
    rolledBack: update.rolledBack ?? null,
    raw: { rid: update.rid },
  };
}

/** Whether an install may start: only with the tunnel down and no install running. */
export function canInstall(tunnelStatus: string, install: { kind: string }): boolean {
  return tunnelStatus === "disconnected" && install.kind !== "downloading" && install.kind !== "installing";
}

/**
 * Downloads and installs the offered update, following its progress in `UpdateStore`, then
 * restarts the program. A failure of any step ends in the "error" state with its message.
 */
export async function installUpdate(record: UpdateRecord): Promise<void> {
  const store = useUpdateStore.getState();
  store.setInstall({ kind: "downloading", downloaded: 0, total: null });
  let unlisten: UnlistenFn | null = null;
  try {
    // Inside the try: a listener that cannot be registered is a failed install, not one that
    // stays "downloading" for ever.
    unlisten = await listen<UpdaterProgress>(UPDATER_PROGRESS_EVENT, (e) => {
      const p = e.payload;
      if (!p || p.rid !== record.raw.rid) return;
      const { install, setInstall } = useUpdateStore.getState();
      if (p.event === "Started") {
        setInstall({ kind: "downloading", downloaded: 0, total: p.contentLength ?? null });
      } else if (p.event === "Progress") {
        if (install.kind === "downloading" && typeof p.chunkLength === "number") {
          setInstall({ ...install, downloaded: install.downloaded + p.chunkLength });
        }
      } else if (p.event === "Finished") {
        setInstall({ kind: "installing" });
      }
    });
    await updaterDownloadAndInstall(record.raw.rid);
    // The restart ends this page's connection before it can answer: that is the restart working.
    await relaunch().catch((e) => {
      if (e !== CONNECTION_CLOSED) throw e;
    });
  } catch (e) {
    useUpdateStore.getState().setInstall({ kind: "error", message: errorMessage(e) });
  } finally {
    unlisten?.();
  }
}

/** The download's percentage while the total is known and non-zero, else null. */
export function downloadPercent(downloaded: number, total: number | null): number | null {
  if (!total) return null;
  return Math.min(100, Math.round((downloaded / total) * 100));
}
