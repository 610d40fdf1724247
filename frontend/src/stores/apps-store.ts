import { create } from "zustand";
import { listen } from "../api/bridge";
import * as cmd from "../api/commands";
import { SETTINGS_FILE } from "../api/plugins";
import type { MasterAppRow, UserAppRow } from "../api/types";
import { errorText } from "../lib/errors";

export type UserApp = Pick<UserAppRow, "id" | "name" | "exeName" | "status" | "enabled">;
export type MasterApp = Pick<MasterAppRow, "id" | "name" | "exeName" | "status" | "added">;

export type AppsState = {
  apps: UserApp[];
  masterApps: MasterApp[];
  loaded: boolean;
  hydrate: () => Promise<void>;
  /**
   * Optimistic: a refused change flips back and resolves; a change the program made but could not
   * save stays as set and rejects with the program's text.
   */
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

// A switch change the program made but could not write to its settings file stays for its run;
// the failure's text then names that file. Any other failure (the app not in the list, no answer
// over the bridge) left the switch as it was.
const saveFailed = (text: string) => !text.startsWith("App not in your list: ") && text.includes(SETTINGS_FILE);

const withEnabled = (apps: UserApp[], id: string, enabled: boolean) =>
  apps.map((a) => (a.id === id ? { ...a, enabled } : a));

export const useAppsStore = create<AppsState>()((set, get) => {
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
      set({ apps: withEnabled(get().apps, id, enabled) });
      try {
        await cmd.setUserAppEnabled(id, enabled);
      } catch (e) {
        const text = errorText(e);
        if (saveFailed(text)) throw text;
        set({ apps: withEnabled(get().apps, id, !enabled) });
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
