import { create } from "zustand";

export type UpdateRecord = {
  version: string;
  tag: string;
  date: string | null;
  /** Why the last update installed was rolled back, as the program says it; null without one. */
  rolledBack: string | null;
  /** The updater's handle of this update, used to install it. */
  raw: { rid: number };
};

export type InstallState =
  | { kind: "idle" }
  | { kind: "downloading"; downloaded: number; total: number | null }
  | { kind: "installing" }
  | { kind: "error"; message: string };

export type UpdateState = {
  available: UpdateRecord | null;
  install: InstallState;
  setAvailable: (record: UpdateRecord | null) => void;
  setInstall: (install: InstallState) => void;
  dismiss: () => void;
};

export const useUpdateStore = create<UpdateState>()((set) => ({
  available: null,
  install: { kind: "idle" },
  setAvailable: (available) => set({ available }),
  setInstall: (install) => set({ install }),
  dismiss: () => set({ available: null, install: { kind: "idle" } }),
}));
