import { create } from "zustand";
import { listen } from "../api/bridge";
import * as cmd from "../api/commands";
import type { DiagnosticHop, DiagnosticsProgress } from "../api/types";
import { errorText } from "../lib/errors";

export const PROGRESS_EVENT = "diagnostics-progress";

export type DiagnosticsRun =
  | { kind: "idle" }
  | {
      kind: "running";
      mode: string;
      host: string;
      round: number;
      totalRounds: number;
      hops: DiagnosticHop[];
      /** A stopped run still holds the back end; this one starts once that one has ended. */
      waitingForPrevious: boolean;
    }
  | { kind: "done"; mode: string; host: string; hops: DiagnosticHop[] }
  | { kind: "error"; message: string };

export type DiagnosticsState = {
  run: DiagnosticsRun;
  runId: number;
  serverSlug: string | null;
  setServerSlug: (slug: string | null) => void;
  start: (host: string, mode: string, serverSlug: string) => Promise<void>;
  applyProgress: (p: DiagnosticsProgress) => void;
  cancel: () => void;
};

// The back end's run that has not answered yet, settled either way. A stopped run keeps probing
// to its last round and the back end refuses a new one until then, so a new start waits for it.
let backendRun: Promise<void> | null = null;

export const useDiagnosticsStore = create<DiagnosticsState>()((set, get) => ({
  run: { kind: "idle" },
  runId: 0,
  serverSlug: null,

  setServerSlug: (serverSlug) => set({ serverSlug }),

  start: async (host, mode, serverSlug) => {
    const runNumber = get().runId + 1;
    const previous = backendRun;
    set({
      runId: runNumber,
      run: {
        kind: "running",
        mode,
        host,
        round: 0,
        totalRounds: mode === "traceroute" ? 3 : 60,
        hops: [],
        waitingForPrevious: previous !== null,
      },
    });
    const current = () => get().runId === runNumber;
    if (previous) {
      await previous;
      if (!current()) return;
      const run = get().run;
      if (run.kind === "running") set({ run: { ...run, waitingForPrevious: false } });
    }
    // The run's progress is followed for its whole life, not only while its screen is shown, so
    // that coming back to the screen finds it where the back end is. Events come over the same
    // socket after the command, so registering beside the call misses none.
    const registration = listen<DiagnosticsProgress>(PROGRESS_EVENT, (e) => {
      if (current()) get().applyProgress(e.payload);
    });
    const call = cmd.runDiagnostics(host, mode, serverSlug);
    const settled = call.then(
      () => {},
      () => {},
    );
    backendRun = settled;
    void settled.then(() => {
      if (backendRun === settled) backendRun = null;
    });
    try {
      const hops = await call;
      if (!current()) return;
      set({ run: { kind: "done", mode, host, hops } });
    } catch (e) {
      if (!current()) return;
      const text = errorText(e);
      set({ run: text.includes("Cancelled") ? { kind: "idle" } : { kind: "error", message: text } });
    } finally {
      void registration.then((unlisten) => unlisten());
    }
  },

  applyProgress: (p) => {
    const run = get().run;
    if (run.kind !== "running" || run.waitingForPrevious) return;
    set({ run: { ...run, round: p.round, totalRounds: p.totalRounds, hops: p.hops } });
  },

  cancel: () => {
    cmd.cancelDiagnostics().catch((e) => {
      console.warn(`[diagnostics] cancel failed: ${errorText(e)}`);
    });
    set({ runId: get().runId + 1, run: { kind: "idle" } });
  },
}));
