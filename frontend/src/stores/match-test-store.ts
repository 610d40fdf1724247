import { create } from "zustand";
import type { ConnectTarget, DirectPingResult, ServerPingResult } from "../api/types";

export type Measurement<T> =
  | { status: "pending" }
  | { status: "done"; value: T }
  | { status: "failed"; message: string };

export type Failed = { failed: string };

export type MatchTestState =
  | { kind: "idle" }
  | {
      kind: "testing";
      target: ConnectTarget;
      direct: Measurement<DirectPingResult>;
      fanout: Measurement<ServerPingResult[]>;
    }
  | {
      kind: "result_shown";
      target: ConnectTarget;
      direct: DirectPingResult | Failed;
      fanout: ServerPingResult[] | Failed;
    }
  | {
      kind: "active";
      target: ConnectTarget;
      direct: DirectPingResult | Failed;
      fanout: ServerPingResult[] | Failed;
      activeServerId: string;
    }
  | { kind: "error"; message: string; target: ConnectTarget | null };

type Testing = Extract<MatchTestState, { kind: "testing" }>;

export type MatchTestStore = {
  state: MatchTestState;
  startTest: (target: ConnectTarget) => void;
  directResolved: (value: DirectPingResult) => void;
  directFailed: (message: string) => void;
  fanoutResolved: (results: ServerPingResult[], ip?: string) => void;
  fanoutFailed: (message: string, ip?: string) => void;
  activate: (serverId: string) => void;
  deactivate: () => void;
  testFailed: (message: string, target?: ConnectTarget | null) => void;
  reset: () => void;
};

export function isFailed(value: unknown): value is Failed {
  return typeof value === "object" && value !== null && "failed" in value && !Array.isArray(value);
}

function settled<T>(m: Measurement<T>): T | Failed {
  return m.status === "done" ? m.value : { failed: (m as { message: string }).message };
}

// Once neither measurement is pending, the test shows its result.
function settle(s: Testing): MatchTestState {
  if (s.direct.status === "pending" || s.fanout.status === "pending") return s;
  return {
    kind: "result_shown",
    target: s.target,
    direct: settled(s.direct),
    fanout: settled(s.fanout),
  };
}

export const useMatchTestStore = create<MatchTestStore>()((set, get) => {
  const onDirect = (direct: Measurement<DirectPingResult>) => {
    const s = get().state;
    if (s.kind !== "testing") return;
    set({ state: settle({ ...s, direct }) });
  };

  const onFanout = (
    fanout: Measurement<ServerPingResult[]>,
    shown: ServerPingResult[] | Failed,
    ip?: string,
  ) => {
    const s = get().state;
    // A late answer for an earlier target must not land on the current test.
    if (ip !== undefined && "target" in s && s.target?.ip !== ip) return;
    if (s.kind === "testing") set({ state: settle({ ...s, fanout }) });
    else if (s.kind === "result_shown") set({ state: { ...s, fanout: shown } });
  };

  return {
    state: { kind: "idle" },

    startTest: (target) =>
      set({
        state: { kind: "testing", target, direct: { status: "pending" }, fanout: { status: "pending" } },
      }),
    directResolved: (value) => onDirect({ status: "done", value }),
    directFailed: (message) => onDirect({ status: "failed", message }),
    fanoutResolved: (results, ip) => onFanout({ status: "done", value: results }, results, ip),
    fanoutFailed: (message, ip) => onFanout({ status: "failed", message }, { failed: message }, ip),

    activate: (serverId) => {
      const s = get().state;
      if (s.kind !== "result_shown") return;
      set({ state: { ...s, kind: "active", activeServerId: serverId } });
    },
    deactivate: () => {
      if (get().state.kind === "active") set({ state: { kind: "idle" } });
    },
    testFailed: (message, target) => {
      const s = get().state;
      const current =
        s.kind === "testing" || s.kind === "result_shown" || s.kind === "active" ? s.target : null;
      set({ state: { kind: "error", message, target: target ?? current } });
    },
    reset: () => set({ state: { kind: "idle" } }),
  };
});
