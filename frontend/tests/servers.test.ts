import { describe, expect, it } from "vitest";
import {
  bestServerId,
  cooldownSecondsLeft,
  endpointHost,
  formatElapsed,
  formatPingMs,
  gameNotFoundName,
  serverName,
  sortByPing,
  toServerNodes,
  type ServerRow,
} from "../src/lib/servers";

const row = (id: string, pingMs?: number, peer = true): ServerRow => ({
  server: { id, slug: `${id}-slug`, city: "C", country: "TR", endpoint: "10.0.0.1:51820" },
  peer: peer ? { publicKey: "k" } : null,
  ...(pingMs === undefined ? {} : { pingMs }),
});

describe("endpoint host", () => {
  it.each([
    ["203.0.113.7:51820", "203.0.113.7"],
    ["relay.example.net:51820", "relay.example.net"],
    ["relay.example.net", "relay.example.net"],
    ["[2001:db8::1]:51820", "2001:db8::1"],
    ["[2001:db8::1]", "2001:db8::1"],
    ["2001:db8::1", "2001:db8::1"],
  ])("%s -> %s", (endpoint, host) => expect(endpointHost(endpoint)).toBe(host));

  it("builds one sweep node per server in the list's order", () => {
    const nodes = toServerNodes([
      { server: { id: "b", slug: "ist-1", city: "Istanbul", country: "TR", endpoint: "[2001:db8::2]:51820" }, peer: null },
      { server: { id: "a", slug: "fra-1", city: "Frankfurt", country: "DE", endpoint: "fra.example" }, peer: null },
    ]);
    expect(nodes).toEqual([
      { id: "b", name: "ist-1", ip: "2001:db8::2", location: "Istanbul, TR", wg_port: 51820, api_port: 8000 },
      { id: "a", name: "fra-1", ip: "fra.example", location: "Frankfurt, DE", wg_port: 51820, api_port: 8000 },
    ]);
  });
});

describe("list order and best", () => {
  it.each<[string, ServerRow[], string[], string | null]>([
    ["fastest first", [row("a", 40), row("b", 9), row("c", 18)], ["b", "c", "a"], "b"],
    ["no ping sorts last, keeps order among equals", [row("a"), row("b", 20), row("c"), row("d", 20)], ["b", "d", "a", "c"], "b"],
    ["best skips a fast row without peer", [row("a", 5, false), row("b", 30)], ["a", "b"], "b"],
    ["no peer anywhere: no best", [row("a", 5, false), row("b", 6, false)], ["a", "b"], null],
    ["no ping anywhere: no best", [row("a"), row("b")], ["a", "b"], null],
    ["zero is a ping", [row("a", 3), row("b", 0)], ["b", "a"], "b"],
  ])("%s", (_name, rows, order, best) => {
    const sorted = sortByPing(rows);
    expect(sorted.map((r) => r.server.id)).toEqual(order);
    expect(bestServerId(sorted)).toBe(best);
  });

  it("names a server by its slug, else its id, else nothing", () => {
    const list = [row("srv-1")];
    expect(serverName(list, "srv-1")).toBe("srv-1-slug");
    expect(serverName(list, "gone")).toBe("gone");
    expect(serverName(list, null)).toBe("");
  });
});

describe("refresh cooldown", () => {
  it.each([
    [null, 0, 0],
    [1000, 1000, 10],
    [1000, 999, 10], // a clock read just before the press still shows the full ten
    [1000, 1001, 10],
    [1000, 2000, 9],
    [1000, 10_999, 1],
    [1000, 11_000, 0],
    [1000, 50_000, 0],
  ])("started %s, now %i: %i s left", (start, now, left) => expect(cooldownSecondsLeft(start, now)).toBe(left));
});

describe("formats", () => {
  it.each([
    [0, "00:00"],
    [-5000, "00:00"],
    [999, "00:00"],
    [59_999, "00:59"],
    [65_000, "01:05"],
    [3_599_999, "59:59"],
    [3_600_000, "1:00:00"],
    [3_725_000, "1:02:05"],
    [36_000_000 + 61_000, "10:01:01"],
  ])("clock of %i ms is %s", (ms, text) => expect(formatElapsed(ms)).toBe(text));

  it.each([
    [12.6, "13 ms"],
    [12.4, "12 ms"],
    [0, "0 ms"],
    [undefined, "—"],
    [null, "—"],
  ])("swept ping %s is %s", (ms, text) => expect(formatPingMs(ms)).toBe(text));

  it.each([
    ["GAME_NOT_FOUND:Counter-Strike 2", "Counter-Strike 2"],
    ["step 2/9 failed: GAME_NOT_FOUND:CS2\nmore", "CS2"],
    ["GAME_NOT_FOUND:", null],
    ["GAME_NOT_FOUND:\nCS2", null],
    ["Tunnel failed", null],
  ])("game of %j is %j", (text, name) => expect(gameNotFoundName(text)).toBe(name));
});
