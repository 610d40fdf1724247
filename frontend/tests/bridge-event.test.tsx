import { renderHook } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, emit, listen, resetFakeBridge } from "./fake-bridge";

vi.mock("../src/api/bridge", () => import("./fake-bridge"));

const { useBridgeEvent } = await import("../src/hooks/useBridgeEvent");

beforeEach(() => {
  resetFakeBridge();
  listen.mockClear();
});

describe("useBridgeEvent", () => {
  it("removes a registration that settles after unmount and delivers nothing after cleanup", async () => {
    const registration = deferred<() => void>();
    let registered: ((e: { event: string; payload: unknown }) => void) | undefined;
    listen.mockImplementationOnce((_event, cb) => {
      registered = cb;
      return registration.promise;
    });
    const handler = vi.fn();
    const onListening = vi.fn();
    const { unmount } = renderHook(() => useBridgeEvent("running-apps", handler, { onListening }));
    unmount();

    const unlisten = vi.fn();
    registration.resolve(unlisten);
    await registration.promise;
    await Promise.resolve();
    expect(unlisten).toHaveBeenCalledTimes(1);
    expect(onListening).not.toHaveBeenCalled();
    registered!({ event: "running-apps", payload: ["late"] });
    expect(handler).not.toHaveBeenCalled();
  });

  it("follows the latest handler without subscribing again, and stops while disabled", async () => {
    const seen: string[] = [];
    const live: (() => boolean)[] = [];
    const { rerender, unmount } = renderHook(
      ({ tag, enabled }) =>
        useBridgeEvent<number>("tick", (n) => seen.push(`${tag}${n}`), {
          enabled,
          onListening: (isLive) => live.push(isLive),
        }),
      { initialProps: { tag: "a", enabled: true } },
    );
    await vi.waitFor(() => expect(live).toHaveLength(1));
    emit("tick", 1);
    rerender({ tag: "b", enabled: true });
    emit("tick", 2);
    expect(listen).toHaveBeenCalledTimes(1);

    rerender({ tag: "b", enabled: false });
    expect(live[0]()).toBe(false);
    emit("tick", 3);
    rerender({ tag: "c", enabled: true });
    await vi.waitFor(() => expect(live).toHaveLength(2));
    emit("tick", 4);
    unmount();
    emit("tick", 5);
    expect(seen).toEqual(["a1", "b2", "c4"]);
    expect(live[1]()).toBe(false);
  });
});
