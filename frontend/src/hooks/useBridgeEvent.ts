import { useEffect, useEffectEvent } from "react";
import { listen } from "../api/bridge";

export type BridgeEventOptions = {
  /** Listens only while true; turning false removes the listener. */
  enabled?: boolean;
  /**
   * Runs once the listener is in place, so that a read made here misses no change. `live` tells
   * whether the subscription still stands when the read's answer comes.
   */
  onListening?: (live: () => boolean) => void;
};

/**
 * Hands each payload of a native event to `handler` while the component is mounted. The
 * registration settles after the effect has run: one that settles after cleanup is removed at
 * once, and no payload reaches the handler after cleanup. The latest render's handler is used
 * without subscribing again.
 */
export function useBridgeEvent<T>(
  event: string,
  handler: (payload: T) => void,
  { enabled = true, onListening }: BridgeEventOptions = {},
): void {
  const deliver = useEffectEvent((payload: T) => handler(payload));
  const listening = useEffectEvent((live: () => boolean) => onListening?.(live));

  useEffect(() => {
    if (!enabled) return;
    let live = true;
    let unlisten: (() => void) | null = null;
    void listen<T>(event, (e) => {
      if (live) deliver(e.payload);
    }).then((un) => {
      if (!live) {
        un();
        return;
      }
      unlisten = un;
      listening(() => live);
    });
    return () => {
      live = false;
      unlisten?.();
    };
  }, [event, enabled]);
}
