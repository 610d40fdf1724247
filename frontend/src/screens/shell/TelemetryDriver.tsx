import { useEffect, useRef } from "react";
import { telemetryBeat, telemetryRecordTest } from "../../api/commands";
import { useAuthState } from "../../hooks/useAuthState";
import { useBridgeEvent } from "../../hooks/useBridgeEvent";
import { errorText } from "../../lib/errors";
import { forcedSweepSettled } from "../../lib/sweep";
import { buildTestRecord } from "../../lib/test-record";
import { useAppStore } from "../../stores/app-store";
import { useMatchTestStore } from "../../stores/match-test-store";

export const BEAT_INTERVAL_MS = 30_000;
// A test's record waits for the test's ping sweep; should that never settle (no server list on
// screen to run it), the record goes with the pings there are after this long.
export const RECORD_SWEEP_WAIT_MS = 30_000;

function beat(isFinal: boolean): void {
  telemetryBeat(isFinal).catch((e) => console.warn(`[telemetry] beat failed: ${errorText(e)}`));
}

// Each send removes itself from the set, so a record goes once whoever sends it first.
type WaitingRecords = Set<() => Promise<void>>;
function sendAll(waiting: WaitingRecords): Promise<unknown> {
  return Promise.all([...waiting].map((send) => send()));
}

/**
 * Makes the back end deliver its queued telemetry while a user is signed in: a beat at once,
 * one every 30 s and a final one when the program quits. Also reports finished match tests.
 */
export function TelemetryDriver() {
  const auth = useAuthState();
  const signedIn = auth.status === "signed_in";
  // Finished tests whose records still wait for the test's sweep; calling one sends its record
  // now, with the pings there are, and settles once the back end has it (or refused it).
  const waiting = useRef<WaitingRecords>(new Set());

  useEffect(() => {
    if (!signedIn) return;
    beat(false);
    const timer = setInterval(() => beat(false), BEAT_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [signedIn]);
  // The program exits soon after this event: records still waiting go now, so that the final
  // beat carries them.
  useBridgeEvent("app-quitting", () => void sendAll(waiting.current).then(() => beat(true)), { enabled: signedIn });

  useEffect(() => {
    if (!signedIn) return;
    const pending = waiting.current;
    // Each test once, when it settles from "testing" to its result; a later retry is not sent.
    // The record carries the pings the results show, so it waits for the test's sweep.
    let last = useMatchTestStore.getState().state.kind;
    const unsubscribe = useMatchTestStore.subscribe(({ state }) => {
      const before = last;
      last = state.kind;
      if (state.kind !== "result_shown" || before !== "testing") return;
      let timer: ReturnType<typeof setTimeout> | undefined;
      const send = (): Promise<void> => {
        if (!pending.delete(send)) return Promise.resolve();
        clearTimeout(timer);
        const record = buildTestRecord(state, useAppStore.getState().serverPings);
        return telemetryRecordTest(record).then(
          () => {},
          (e) => console.warn(`[telemetry] record test failed: ${errorText(e)}`),
        );
      };
      pending.add(send);
      const bound = new Promise<void>((done) => {
        timer = setTimeout(done, RECORD_SWEEP_WAIT_MS);
      });
      void Promise.race([forcedSweepSettled(), bound]).then(send);
    });
    return () => {
      unsubscribe();
      // A sign-out (or the driver going) ends the period: what still waits goes now, not never.
      void sendAll(pending);
    };
  }, [signedIn]);

  return null;
}
