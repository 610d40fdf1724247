import { useEffect, useMemo } from "react";
import { runSweepRule } from "../lib/sweep";
import { withPings, type ServerRow } from "../lib/servers";
import { useAppStore } from "../stores/app-store";
import { useDevice, type DeviceState } from "./useDevice";

export type UseServers = {
  state: DeviceState;
  servers: ServerRow[];
  refresh: () => Promise<void>;
  retry: () => Promise<void>;
};

/** The device's server list joined with the latest swept pings; runs the page's sweep rule. */
export function useServers(): UseServers {
  const { state, refresh, retry } = useDevice();
  const pings = useAppStore((s) => s.serverPings);
  const nonce = useAppStore((s) => s.pingSweepNonce);

  useEffect(() => {
    runSweepRule(state);
  }, [state, nonce]);

  const servers = useMemo(
    () => (state.kind === "ready" ? withPings(state.servers, pings) : []),
    [state, pings],
  );
  return { state, servers, refresh, retry };
}
