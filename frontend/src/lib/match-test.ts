// The match test's flow: starting a test from a parsed target and re-running a failed fan-out.
// The state lives in the match-test store; answers are handed to it as they come.
import { disconnectTunnel, pingTargetDirect, probeServersForTarget } from "../api/commands";
import type { ConnectTarget } from "../api/types";
import { useMatchTestStore } from "../stores/match-test-store";
import { errorText } from "./errors";
import { forceSweep } from "./sweep";

/**
 * Runs one test: the tunnel goes down first when it was up at the submit, then the sweep and
 * both measurements start together. Resolves once the test has started, not when it ends.
 */
export async function startMatchTest(target: ConnectTarget, tunnelWasUp: boolean): Promise<void> {
  const store = useMatchTestStore.getState();
  try {
    if (tunnelWasUp) await disconnectTunnel("test_setup").catch(() => {});
    const testNo = store.startTest(target);
    void forceSweep();
    const ip = target.ip;
    pingTargetDirect(ip).then(
      (value) => useMatchTestStore.getState().directResolved(value, testNo),
      (e) => useMatchTestStore.getState().directFailed(errorText(e), testNo),
    );
    probeServersForTarget(ip).then(
      (answer) => useMatchTestStore.getState().fanoutResolved(answer.results, ip),
      (e) => useMatchTestStore.getState().fanoutFailed(errorText(e), ip),
    );
  } catch (e) {
    useMatchTestStore.getState().testFailed(errorText(e), target);
  }
}

/** Re-runs the fan-out of the shown results; the answer lands only on a test of that ip. */
export async function retryFanout(ip: string): Promise<void> {
  try {
    const answer = await probeServersForTarget(ip);
    useMatchTestStore.getState().fanoutResolved(answer.results, ip);
  } catch (e) {
    useMatchTestStore.getState().fanoutFailed(errorText(e), ip);
  }
}
