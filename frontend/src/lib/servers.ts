// Rules of the relay server list: what the ping sweep is sent, the list's order, the "best"
// row, the Refresh cooldown and the number formats the dashboard shows.
import type { ServerNode, ServerWithPeer } from "../api/types";

export type ServerRow = ServerWithPeer & { pingMs?: number };

export const WG_PORT = 51820;
export const API_PORT = 8000;
export const REFRESH_COOLDOWN_MS = 10_000;

/**
 * The host of a "host:port" endpoint: cut at the last ":", with the brackets of an IPv6 literal
 * removed. An unbracketed text with several colons is an IPv6 address without a port.
 */
export function endpointHost(endpoint: string): string {
  if (endpoint.startsWith("[")) {
    const close = endpoint.indexOf("]");
    return close < 0 ? endpoint.slice(1) : endpoint.slice(1, close);
  }
  const first = endpoint.indexOf(":");
  if (first < 0) return endpoint;
  if (endpoint.indexOf(":", first + 1) >= 0) return endpoint;
  return endpoint.slice(0, first);
}

export function toServerNodes(list: ServerWithPeer[]): ServerNode[] {
  return list.map(({ server }) => ({
    id: server.id,
    name: server.slug,
    ip: endpointHost(server.endpoint),
    location: `${server.city}, ${server.country}`,
    wg_port: WG_PORT,
    api_port: API_PORT,
  }));
}

export function withPings(list: ServerWithPeer[], pings: Record<string, number>): ServerRow[] {
  return list.map((entry) => {
    const ping = pings[entry.server.id];
    return ping === undefined ? { ...entry } : { ...entry, pingMs: ping };
  });
}

/** Fastest first; a row without a ping after every row with one; ties keep the list's order. */
export function sortByPing(rows: ServerRow[]): ServerRow[] {
  const key = (r: ServerRow) => (typeof r.pingMs === "number" ? r.pingMs : Infinity);
  return rows
    .map((row, index) => ({ row, index }))
    .sort((a, b) => key(a.row) - key(b.row) || a.index - b.index)
    .map((x) => x.row);
}

/** The first row of the sorted list that has both a peer and a ping. */
export function bestServerId(sorted: ServerRow[]): string | null {
  const best = sorted.find((r) => r.peer != null && typeof r.pingMs === "number");
  return best ? best.server.id : null;
}

/** Whole seconds left of the Refresh cooldown, rounded up; 0 once it is over. */
export function cooldownSecondsLeft(startedAt: number | null, now: number): number {
  if (startedAt === null) return 0;
  const left = REFRESH_COOLDOWN_MS - Math.max(0, now - startedAt);
  return left > 0 ? Math.ceil(left / 1000) : 0;
}

/** A swept ping as whole milliseconds; "—" when there is none. */
export function formatPingMs(ms: number | null | undefined): string {
  return typeof ms === "number" && Number.isFinite(ms) ? `${Math.round(ms)} ms` : "—";
}

/** Elapsed time as H:MM:SS from one hour on, else MM:SS. */
export function formatElapsed(elapsedMs: number): string {
  const total = Math.max(0, Math.floor(elapsedMs / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (n: number) => String(n).padStart(2, "0");
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

/** The game's name of a "GAME_NOT_FOUND:name" failure: the rest of that line, when not empty. */
export function gameNotFoundName(text: string): string | null {
  const m = /GAME_NOT_FOUND:([^\r\n]+)/.exec(text);
  return m ? m[1] : null;
}

/** The slug of the listed server with this id, else the id itself, else "". */
export function serverName(list: ServerWithPeer[], id: string | null | undefined): string {
  if (!id) return "";
  return list.find((s) => s.server.id === id)?.server.slug ?? id;
}
