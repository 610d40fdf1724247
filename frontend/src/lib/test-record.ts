import type { ServerPingResult } from "../api/types";
import { isFailed, type MatchTestState } from "../stores/match-test-store";

type Shown = Extract<MatchTestState, { kind: "result_shown" }>;
type Fields = Record<string, unknown>;

const MAX_SERVERS = 10;

// A field without a value is left out.
function compact(o: Fields): Fields {
  return Object.fromEntries(Object.entries(o).filter(([, v]) => v !== undefined && v !== null));
}

function serverEntry(r: ServerPingResult, pings: Record<string, number>): Fields {
  const appToServerMs = pings[r.serverId];
  const serverToTargetMs = r.data?.avgMs;
  const totalMs =
    typeof appToServerMs === "number" && typeof serverToTargetMs === "number"
      ? appToServerMs + serverToTargetMs
      : undefined;
  return compact({
    serverId: r.serverId,
    slug: r.slug,
    ok: r.ok,
    appToServerMs,
    serverToTargetMs,
    avgMs: serverToTargetMs,
    totalMs,
    lossPct: r.data?.lossPct,
    error: r.error,
  });
}

/** The telemetry record of a finished match test, with the swept pings at that moment. */
export function buildTestRecord(state: Shown, pings: Record<string, number>): Fields {
  const d = state.direct;
  let direct: Fields;
  if (isFailed(d)) direct = { failed: d.failed };
  else if (d.kind === "ok") direct = { avgMs: (d as { avg_ms: number }).avg_ms, lost: (d as { lost: number }).lost };
  else direct = { failed: (d as { reason?: unknown }).reason };
  const f = state.fanout;
  const servers = isFailed(f) ? { failed: f.failed } : f.slice(0, MAX_SERVERS).map((r) => serverEntry(r, pings));
  return { targetIp: state.target.ip, direct, servers };
}
