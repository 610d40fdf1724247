// The match test's comparison: per relay, this computer's swept ping plus the relay's measured
// time to the game server, against the direct time to it. Shared with the share menu, which
// takes a `RouteComparison` as it is.
import type { ConnectTarget, DirectPingResult, ServerPingResult, ServerWithPeer } from "../api/types";

export type Recommendation = "tunnel_faster" | "similar" | "tunnel_slower" | "tunnel_unreachable";

export type ComparisonCard = {
  serverId: string;
  slug: string;
  name: string;
  appToServerMs: number | null;
  serverToTargetMs: number | null;
  /** The estimated end-to-end time through this relay. */
  endToEndMs: number | null;
  lossPct: number | null;
  jitterMs: number | null;
  /** Direct minus end-to-end; positive when the relay is faster. */
  deltaMs: number | null;
  /**
   * The size of the difference as a whole percentage of the direct time (faster or slower, as
   * `deltaMs`'s sign says); null when there is no difference or no positive direct time.
   */
  pctFaster: number | null;
  recommendation: Recommendation;
  unreachableReason: string | null;
  isBest: boolean;
  /** Position in the ranked list, from 1. */
  rank: number;
};

export type ShareSummary = {
  directMs: number;
  tunnelMs: number;
  deltaMs: number;
  /** Null when the direct time is 0: no percentage of nothing. */
  pctFaster: number | null;
  nodeCity: string;
  targetIp: string;
  isFaster: boolean;
};

export type RouteComparison = {
  target: ConnectTarget;
  /** The direct figure, or null when it is unknown (pending, failed or unreachable). */
  directMs: number | null;
  /** Ranked, best first. */
  cards: ComparisonCard[];
  summary: ShareSummary | null;
};

export const NO_CLIENT_MEASUREMENT = "No client→server measurement";
export const SERVER_COULD_NOT_REACH = "Server could not reach target";

// Differences of up to 2 ms either way are within what a ping varies by.
const SIMILAR_MS = 2;

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

/** The direct figure: the average of an answered direct ping, else null. */
export function directFigure(direct: DirectPingResult | { failed: string } | null | undefined): number | null {
  if (!direct || !("kind" in direct) || direct.kind !== "ok") return null;
  const avg = (direct as { avg_ms?: unknown }).avg_ms;
  return finite(avg) ? avg : null;
}

/** The relay's measured time to the target, when its measurement succeeded. */
export function relayLegMs(entry: ServerPingResult | undefined): number | null {
  if (!entry || entry.ok !== true || !entry.data) return null;
  return finite(entry.data.avgMs) ? entry.data.avgMs : null;
}

/** Display names for the relays the device knows: slug, " · ", city, ", ", country. */
export function serverNames(list: ServerWithPeer[]): Record<string, string> {
  const names: Record<string, string> = {};
  for (const { server } of list) names[server.id] = `${server.slug} · ${server.city}, ${server.country}`;
  return names;
}

// Halves go up, as the share texts round.
const roundTenth = (v: number) => Math.round(v * 10) / 10 + 0; // + 0: never -0

function recommend(endToEnd: number | null, delta: number | null): Recommendation {
  if (endToEnd === null) return "tunnel_unreachable";
  if (delta === null) return "similar";
  if (delta > SIMILAR_MS) return "tunnel_faster";
  if (delta < -SIMILAR_MS) return "tunnel_slower";
  return "similar";
}

function percentOf(delta: number | null, direct: number | null): number | null {
  if (delta === null || direct === null || !(direct > 0)) return null;
  const pct = Math.round((Math.abs(delta) / direct) * 100);
  return Number.isFinite(pct) ? pct : null;
}

/** One card per fan-out entry, ranked: known end-to-end times first, fastest first. */
export function compareRoutes(
  direct: number | null,
  entries: ServerPingResult[],
  pings: Record<string, number>,
  names: Record<string, string>,
): ComparisonCard[] {
  const cards = entries.map((e, index) => {
    const ping = pings[e.serverId];
    const appToServerMs = finite(ping) ? ping : null;
    const measured = e.ok === true && e.data != null;
    const serverToTargetMs = relayLegMs(e);
    const endToEndMs = appToServerMs !== null && serverToTargetMs !== null ? appToServerMs + serverToTargetMs : null;
    const deltaMs = direct !== null && endToEndMs !== null ? direct - endToEndMs : null;
    const num = (v: unknown) => (measured && finite(v) ? v : null);
    let unreachableReason: string | null = null;
    if (endToEndMs === null) {
      if (e.error) unreachableReason = e.error;
      else if (appToServerMs === null) unreachableReason = NO_CLIENT_MEASUREMENT;
      else unreachableReason = SERVER_COULD_NOT_REACH;
    }
    const card: ComparisonCard = {
      serverId: e.serverId,
      slug: e.slug,
      name: names[e.serverId] ?? (e.city ? e.city : e.slug),
      appToServerMs,
      serverToTargetMs,
      endToEndMs,
      lossPct: num(e.data?.lossPct),
      jitterMs: num(e.data?.stddevMs),
      deltaMs,
      pctFaster: percentOf(deltaMs, direct),
      recommendation: recommend(endToEndMs, deltaMs),
      unreachableReason,
      isBest: false,
      rank: 0,
    };
    return { card, index };
  });
  const key = (c: ComparisonCard) => (c.endToEndMs === null ? Infinity : c.endToEndMs);
  cards.sort((a, b) => {
    const ka = key(a.card);
    const kb = key(b.card);
    return ka === kb ? a.index - b.index : ka - kb;
  });
  const ranked = cards.map((c, i) => ({ ...c.card, rank: i + 1 }));
  const first = ranked[0];
  if (first && first.endToEndMs !== null && (direct === null || first.endToEndMs < direct)) first.isBest = true;
  return ranked;
}

/** What the share menu tells: the best relay against the direct time; null without both. */
export function shareSummary(direct: number | null, ranked: ComparisonCard[], targetIp: string): ShareSummary | null {
  const best = ranked.find((c) => c.endToEndMs !== null);
  if (direct === null || !best || best.endToEndMs === null) return null;
  const difference = direct - best.endToEndMs;
  const deltaMs = roundTenth(difference);
  return {
    directMs: direct,
    tunnelMs: best.endToEndMs,
    deltaMs,
    pctFaster: percentOf(difference, direct),
    nodeCity: best.name.split(",")[0].trim(),
    targetIp,
    isFaster: deltaMs > 0,
  };
}

/** The whole comparison of one test as the results show it. */
export function routeComparison(
  target: ConnectTarget,
  direct: number | null,
  entries: ServerPingResult[],
  pings: Record<string, number>,
  names: Record<string, string>,
): RouteComparison {
  const cards = compareRoutes(direct, entries, pings, names);
  return { target, directMs: direct, cards, summary: shareSummary(direct, cards, target.ip) };
}

/** The status card's estimate through the connected relay: its swept ping plus its leg. */
export function tunnelEstimate(
  fanout: ServerPingResult[] | { failed: string },
  serverId: string | null,
  pings: Record<string, number>,
): number | null {
  if (!Array.isArray(fanout) || !serverId) return null;
  const ping = pings[serverId];
  const leg = relayLegMs(fanout.find((r) => r.serverId === serverId));
  return finite(ping) && leg !== null ? ping + leg : null;
}

/** "ip" or "ip:port". */
export function targetText(target: ConnectTarget): string {
  return target.port != null ? `${target.ip}:${target.port}` : target.ip;
}

/** A match-test figure: one decimal and " ms"; "—" when there is none. */
export function formatMs(ms: number | null | undefined): string {
  return finite(ms) ? `${ms.toFixed(1)} ms` : "—";
}

/** The difference against direct: "−" when faster, "+" when slower, "±" when none. */
export function formatDelta(deltaMs: number): string {
  const sign = deltaMs > 0 ? "−" : deltaMs < 0 ? "+" : "±";
  return `${sign}${Math.abs(deltaMs).toFixed(1)} ms`;
}
