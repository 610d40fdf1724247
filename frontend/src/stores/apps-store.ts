import { create } from "zustand";
import { listen } from "../api/bridge";
import * as cmd from "../api/commands";
import type { MasterAppRow, UserAppRow } from "../api/types";
import { errorText } from "../lib/errors";

export type UserApp = Pick<UserAppRow, "id" | "name" | "exeName" | "status" | "enabled">;
export type MasterApp = Pick<MasterAppRow, "id" | "name" | "exeName" | "status" | "added">;

export type AppsState = {
  apps: UserApp[];
  masterApps: MasterApp[];
  loaded: boolean;
  hydrate: () => Promise<void>;
  /** Rejects with the call's text, after the switch shows what the back end kept. */
  setEnabled: (id: string, enabled: boolean) => Promise<void>;
  addApp: (id: string) => Promise<void>;
  removeApp: (id: string) => Promise<void>;
};

const toUserApp = ({ id, name, exeName, status, enabled }: UserAppRow): UserApp => ({
  id,
  name,
  exeName,
  status,
  enabled,
});
const toMasterApp = ({ id, name, exeName, status, added }: MasterAppRow): MasterApp => ({
  id,
  name,
  exeName,
  status,
  added,
});

async function readLists() {
  const [user, master] = await Promise.all([cmd.getUserApps(), cmd.getMasterApps()]);
  return { apps: user.map(toUserApp), masterApps: master.map(toMasterApp) };
}

const withEnabled = (apps: UserApp[], id: string, enabled: boolean) =>
  apps.map((a) => (a.id === id ? { ...a, enabled } : a));

export const useAppsStore = create<AppsState>()((set, get) => {
  // Per app: the number of the newest switch change.
  const switchCalls: Record<string, number> = {};
  // A list change, then both lists read again, also after a failure (a save that failed keeps
  // the change for the program's run); rejects with the failing call's text, the change's first.
  const changeThenReload = async (change: () => Promise<unknown>) => {
    let failure: string | null = null;
    try {
      await change();
    } catch (e) {
      failure = errorText(e);
    }
    try {
      set(await readLists());
    } catch (e) {
      failure ??= errorText(e);
    }
    if (failure !== null) throw failure;
  };

  return {
    apps: [],
    masterApps: [],
    loaded: false,

    hydrate: async () => {
      try {
        set({ ...(await readLists()), loaded: true });
      } catch {
        set({ loaded: true });
      }
    },

    setEnabled: async (id, enabled) => {
      const mine = (switchCalls[id] = (switchCalls[id] ?? 0) + 1);
      set({ apps: withEnabled(get().apps, id, enabled) });
      try {
        await cmd.setUserAppEnabled(id, enabled);
      } catch (e) {
        // A later change of the same switch decides; the last one refused shows what the
        // back end kept (the change itself, when only its save failed), which a flip of this one
        // alone would get wrong after two quick toggles.
        if (mine === switchCalls[id]) {
          try {
            const kept = (await cmd.getUserApps()).find((a) => a.id === id);
            if (mine === switchCalls[id]) set({ apps: withEnabled(get().apps, id, kept ? kept.enabled : !enabled) });
          } catch {
            if (mine === switchCalls[id]) set({ apps: withEnabled(get().apps, id, !enabled) });
          }
        }
        throw errorText(e);
      }
    },

    addApp: (id) => changeThenReload(() => cmd.addUserApp(id)),
    removeApp: (id) => changeThenReload(() => cmd.removeUserApp(id)),
  };
});

// The catalogue refresh tells the page when a new catalogue is stored; listen for the page's life.
listen("apps-catalog-updated", () => {
  void useAppsStore.getState().hydrate();
}).catch(() => {});
