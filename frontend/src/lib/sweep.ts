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

export type SweepDeviceState = { kind: string; servers?: ServerWithPeer[] };

/** Runs the sweep rule for this device state value; `now` is the clock in milliseconds. */
export function runSweepRule(state: SweepDeviceState, now = Date.now()): void {
  if (state.kind !== "ready" || !state.servers) return;
  if (memory && memory.value === state && now - memory.startedAt < SWEEP_REUSE_MS) return;
  const nodes = toServerNodes(state.servers);
  if (nodes.length === 0) return;
  const mine = ++seq;
  memory = { value: state, startedAt: now, seq: mine };
  pingServerNodes(nodes).then(
    (answer) => {
      if (mine !== seq) return;
      const pings: Record<string, number> = {};
      for (const [id, ms] of answer) if (typeof ms === "number") pings[id] = ms;
      useAppStore.getState().setServerPings(pings);
    },
    () => {
      // Forget only this sweep, so the next run of the rule tries again; a newer one stands.
      if (memory?.seq === mine) memory = null;
    },
  );
}

/** Makes the next run of the sweep rule sweep whatever the time (the match test). */
export function forceSweep(): void {
  memory = null;
  seq++;
  useAppStore.getState().bumpPingSweepNonce();
}

export function resetSweepForTests(): void {
  memory = null;
  seq = 0;
}
