import { useEffect } from "react";
import { telemetryBeat, telemetryRecordTest } from "../../api/commands";
import { useAuthState } from "../../hooks/useAuthState";
import { useBridgeEvent } from "../../hooks/useBridgeEvent";
import { useServers } from "../../hooks/useServers";
import { errorText } from "../../lib/errors";
import { buildTestRecord } from "../../lib/test-record";
import { useAppStore } from "../../stores/app-store";
import { useMatchTestStore } from "../../stores/match-test-store";

export const BEAT_INTERVAL_MS = 30_000;

function beat(isFinal: boolean): void {
  telemetryBeat(isFinal).catch((e) => console.warn(`[telemetry] beat failed: ${errorText(e)}`));
}

/**
 * Makes the back end deliver its queued telemetry while a user is signed in: a beat at once,
 * one every 30 s and a final one when the program quits. Also reports finished match tests.
 */
export function TelemetryDriver() {
  const auth = useAuthState();
  const signedIn = auth.status === "signed_in";
  // A user of the server list like the screens: the pings a test record carries are swept
  // whichever screen is shown.
  useServers();

  useEffect(() => {
    if (!signedIn) return;
    beat(false);
    const timer = setInterval(() => beat(false), BEAT_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [signedIn]);
  useBridgeEvent("app-quitting", () => beat(true), { enabled: signedIn });

  useEffect(() => {
    if (!signedIn) return;
    // Each test once, when it settles from "testing" to its result, with the pings swept by
    // then; a later retry is not sent.
    let last = useMatchTestStore.getState().state.kind;
    return useMatchTestStore.subscribe(({ state }) => {
      const before = last;
      last = state.kind;
      if (state.kind !== "result_shown" || before !== "testing") return;
      const record = buildTestRecord(state, useAppStore.getState().serverPings);
      telemetryRecordTest(record).catch((e) => console.warn(`[telemetry] record test failed: ${errorText(e)}`));
    });
  }, [signedIn]);

  return null;
}
