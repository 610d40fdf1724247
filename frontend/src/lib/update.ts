import { updaterCheck } from "../api/plugins";
import type { UpdateRecord } from "../stores/update-store";

/** Asks the updater whether a newer version is offered. */
export async function checkForUpdate(): Promise<UpdateRecord | null> {
  const update = await updaterCheck();
  if (!update) return null;
  return {
    version: update.version,
    tag: `v${update.version}`,
    date: update.date ?? null,
    raw: { rid: update.rid },
  };
}
