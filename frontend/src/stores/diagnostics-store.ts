import { create } from "zustand";
import * as cmd from "../api/commands";
import type { DiagnosticHop, DiagnosticsProgress } from "../api/types";
import { errorText } from "../lib/errors";

export const PROGRESS_EVENT = "diagnostics-progress";

export type DiagnosticsRun =
  | { kind: "idle" }
  | { kind: "running"; mode: string; host: string; round: number; totalRounds: number; hops: DiagnosticHop[] }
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

export const useDiagnosticsStore = create<DiagnosticsState>()((set, get) => ({
  run: { kind: "idle" },
  runId: 0,
  serverSlug: null,

  setServerSlug: (serverSlug) => set({ serverSlug }),

  start: async (host, mode, serverSlug) => {
    const runNumber = get().runId + 1;
    set({
      runId: runNumber,
      run: { kind: "running", mode, host, round: 0, totalRounds: mode === "traceroute" ? 3 : 60, hops: [] },
    });
    // An answer for a run that was stopped or replaced meanwhile is dropped.
    const current = () => get().runId === runNumber;
    try {
      const hops = await cmd.runDiagnostics(host, mode, serverSlug);
      if (!current()) return;
      set({ run: { kind: "done", mode, host, hops } });
    } catch (e) {
      if (!current()) return;
      const text = errorText(e);
      set({ run: text.includes("Cancelled") ? { kind: "idle" } : { kind: "error", message: text } });
    }
  },

  applyProgress: (p) => {
    const run = get().run;
    if (run.kind !== "running") return;
    set({ run: { ...run, round: p.round, totalRounds: p.totalRounds, hops: p.hops } });
  },

  cancel: () => {
    cmd.cancelDiagnostics().catch((e) => {
      console.warn(`[diagnostics] cancel failed: ${errorText(e)}`);
    });
    set({ runId: get().runId + 1, run: { kind: "idle" } });
  },
}));
