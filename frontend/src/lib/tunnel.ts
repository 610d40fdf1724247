// The page's one reader of the tunnel record. Reads may answer out of order, so only the answer
// of the newest read started anywhere on the page is applied.
import { getTunnelStatus } from "../api/commands";
import { useAppStore } from "../stores/app-store";

let reads = 0;

export function readTunnelStatus(): Promise<void> {
  const mine = ++reads;
  return getTunnelStatus()
    .then((info) => {
      if (mine === reads) useAppStore.getState().setTunnel(info);
    })
    .catch(() => {});
}
