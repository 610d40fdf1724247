// The ping sweep over the relay servers: at most one per server list value per minute for the
// whole page, however many components show the list. Each answer belongs to the sweep that
// asked for it, so a late answer of an older sweep changes nothing.
import { pingServerNodes } from "../api/commands";
import type { ServerWithPeer } from "../api/types";
import { useAppStore } from "../stores/app-store";
import { toServerNodes } from "./servers";

export const SWEEP_REUSE_MS = 60_000;

type Memory = { value: unknown; startedAt: number; seq: number };

let memory: Memory | null = null;
let seq = 0;
// Waiting for the sweep that a force asked for: released when that sweep answers or fails, or
// when the rule finds nothing to sweep.
let forcedWaiters: (() => void)[] = [];

function release(waiters: (() => void)[]): void {
  for (const done of waiters) done();
}

export type SweepDeviceState = { kind: string; servers?: ServerWithPeer[] };

/** Runs the sweep rule for this device state value; `now` is the clock in milliseconds. */
export function runSweepRule(state: SweepDeviceState, now = Date.now()): void {
  const nothing = () => {
    // A forced sweep that cannot run leaves nobody waiting for it.
    if (memory === null) release(forcedWaiters.splice(0));
  };
  if (state.kind !== "ready" || !state.servers) return nothing();
  if (memory && memory.value === state && now - memory.startedAt < SWEEP_REUSE_MS) return;
  const nodes = toServerNodes(state.servers);
  if (nodes.length === 0) return nothing();
  const mine = ++seq;
  memory = { value: state, startedAt: now, seq: mine };
  const waiters = forcedWaiters.splice(0);
  pingServerNodes(nodes).then(
    (answer) => {
      if (mine === seq) {
        const pings: Record<string, number> = {};
        for (const [id, ms] of answer) if (typeof ms === "number") pings[id] = ms;
        useAppStore.getState().setServerPings(pings);
      }
      release(waiters);
    },
    () => {
      // Forget only this sweep, so the next run of the rule tries again; a newer one stands.
      if (memory?.seq === mine) memory = null;
      release(waiters);
    },
  );
}

/**
 * Makes the next run of the sweep rule sweep whatever the time (the match test). The promise
 * settles once that sweep has answered or failed.
 */
export function forceSweep(): Promise<void> {
  memory = null;
  seq++;
  const mine = new Promise<void>((done) => forcedWaiters.push(done));
  useAppStore.getState().bumpPingSweepNonce();
  return mine;
}

export function resetSweepForTests(): void {
  release(forcedWaiters.splice(0));
  memory = null;
  seq = 0;
}
