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
  /** Number of the latest test started; a direct answer names the test it belongs to. */
  testNo: number;
  /** Starts a test; returns its number. */
  startTest: (target: ConnectTarget) => number;
  /** Without `testNo` the answer is taken for the current test. */
  directResolved: (value: DirectPingResult, testNo?: number) => void;
  directFailed: (message: string, testNo?: number) => void;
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
  const onDirect = (direct: Measurement<DirectPingResult>, testNo?: number) => {
    const s = get().state;
    if (s.kind !== "testing") return;
    // A discarded test's late answer, even for the same address, is not this test's figure.
    if (testNo !== undefined && testNo !== get().testNo) return;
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
    testNo: 0,

    startTest: (target) => {
      const testNo = get().testNo + 1;
      set({
        testNo,
        state: { kind: "testing", target, direct: { status: "pending" }, fanout: { status: "pending" } },
      });
      return testNo;
    },
    directResolved: (value, testNo) => onDirect({ status: "done", value }, testNo),
    directFailed: (message, testNo) => onDirect({ status: "failed", message }, testNo),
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
