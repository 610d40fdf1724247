// A real WebSocket peer playing the native side for bridge tests: it records every frame and
// lets the test answer, emit events or drop the connection.
import { WebSocketServer, type WebSocket } from "ws";
import type { AddressInfo } from "node:net";

export type Frame = { id: number; cmd: string; args: Record<string, unknown> };

export async function startNativeFixture() {
  const frames: Frame[] = [];
  const upgrades: string[] = [];
  let refuse = false;
  const wss = new WebSocketServer({
    host: "127.0.0.1",
    port: 0,
    verifyClient: (info: { req: { url?: string } }) => {
      if (refuse) upgrades.push(info.req.url ?? "");
      return !refuse;
    },
  });
  await new Promise<void>((resolve) => wss.once("listening", () => resolve()));
  let peer: WebSocket | null = null;
  let onFrame: ((f: Frame, ws: WebSocket) => void) | null = null;

  wss.on("connection", (ws, req) => {
    upgrades.push(req.url ?? "");
    peer = ws;
    ws.on("message", (data) => {
      const f = JSON.parse(String(data)) as Frame;
      frames.push(f);
      onFrame?.(f, ws);
    });
  });

  return {
    port: (wss.address() as AddressInfo).port,
    frames,
    upgrades,
    /** Answers every incoming frame through the given function. */
    respond(fn: (f: Frame, ws: WebSocket) => void) {
      onFrame = fn;
    },
    send(message: unknown) {
      peer?.send(JSON.stringify(message));
    },
    /** Refuses every later upgrade, as the program does for a token it did not issue. */
    refuseUpgrades(on: boolean) {
      refuse = on;
    },
    dropConnection() {
      peer?.terminate();
    },
    close: () =>
      new Promise<void>((resolve) => {
        for (const c of wss.clients) c.terminate();
        wss.close(() => resolve());
      }),
  };
}
