import { connectToServer } from "../lib/connect";
import { useAppStore } from "../stores/app-store";

export function useConnect() {
  const busy = useAppStore((s) => s.connectBusy);
  return { connect: connectToServer, busy };
}
