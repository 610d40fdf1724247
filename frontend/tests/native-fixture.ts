// A real WebSocket peer playing the native side for bridge tests: it records every frame and
// lets the test answer, emit events or drop the connection.
import { WebSocketServer, type WebSocket } from "ws";
import type { AddressInfo } from "node:net";

export type Frame = { id: number; cmd: string; args: Record<string, unknown> };

export async function startNativeFixture() {
  const wss = new WebSocketServer({ host: "127.0.0.1", port: 0 });
  await new Promise<void>((resolve) => wss.once("listening", () => resolve()));
  const frames: Frame[] = [];
  const upgrades: string[] = [];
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
