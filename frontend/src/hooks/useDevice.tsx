// Everything shown while signed in sits inside DeviceProvider: it readies the device's key,
// fetches the server list with the device's peers, keeps the profile fresh and decides when
// the game-detection onboarding is due. Its state goes with it at sign-out.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { getMe, initDevice, retryEnroll, syncServers } from "../api/commands";
import { invoke } from "../api/bridge";
import { store } from "../api/plugins";
import type { MeResponse, ServerWithPeer } from "../api/types";
import { errorText } from "../lib/errors";
import { useAuthState } from "./useAuthState";

export type DeviceState =
  | { kind: "idle" }
  | { kind: "loading" }
  | { kind: "ready"; servers: ServerWithPeer[] }
  | { kind: "error"; message: string };

export const ME_REFRESH_MS = 300_000;

export type DeviceContextValue = {
  state: DeviceState;
  refresh: () => Promise<void>;
  retry: () => Promise<void>;
  me: MeResponse | null;
  meError: string | null;
  needsGameDetection: boolean;
  markGameDetectionDone: () => Promise<void>;
};

const DeviceContext = createContext<DeviceContextValue | null>(null);

const withPeer = (list: ServerWithPeer[]) => list.filter((s) => s.peer != null).length;

export const gamesDetectedKey = (userId: string) => `gamesDetected:${userId}`;

export function DeviceProvider({ children }: { children: ReactNode }) {
  const auth = useAuthState();
  const user = auth.status === "signed_in" ? auth.user : null;
  const userId = user?.id ?? null;
  const email = user?.email ?? null;

  const [state, setState] = useState<DeviceState>({ kind: "idle" });
  const [me, setMe] = useState<MeResponse | null>(null);
  const [meError, setMeError] = useState<string | null>(null);
  const [gamesDetected, setGamesDetected] = useState(false);
  const [gamesDetectedRead, setGamesDetectedRead] = useState(false);

  // Device initialisation, for each signed-in user.
  useEffect(() => {
    if (!userId) return;
    let superseded = false;
    setState({ kind: "loading" });
    console.info(`[device-init] start user_id=${userId}`);
    void (async () => {
      try {
        await initDevice(userId);
        invoke("set_sentry_user", { userId, email }).catch(() => {});
        const servers = await syncServers();
        if (superseded) return;
        console.info(`[device-init] ready servers=${servers.length} with_peer=${withPeer(servers)}`);
        setState({ kind: "ready", servers });
      } catch (e) {
        if (superseded) return;
        const text = errorText(e);
        console.error(`[device-init] failed: ${text}`);
        setState({ kind: "error", message: text });
      }
    })();
    return () => {
      superseded = true;
    };
    // The email rides along with the user; a new id alone starts a new run.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [userId]);

  // Profile: at once, on every window focus and every five minutes.
  useEffect(() => {
    setMe(null);
    setMeError(null);
    if (!userId) return;
    let superseded = false;
    const fetchMe = () => {
      getMe().then(
        (answer) => {
          if (superseded) return;
          setMe(answer);
          setMeError(null);
        },
        (e) => {
          if (superseded) return;
          const text = errorText(e);
          console.error(`[device-init] me failed: ${text}`);
          setMeError(text);
        },
      );
    };
    fetchMe();
    const timer = setInterval(fetchMe, ME_REFRESH_MS);
    window.addEventListener("focus", fetchMe);
    return () => {
      superseded = true;
      clearInterval(timer);
      window.removeEventListener("focus", fetchMe);
    };
  }, [userId]);

  // The onboarding flag of this user on this computer.
  useEffect(() => {
    if (!userId) {
      setGamesDetected(false);
      setGamesDetectedRead(false);
      return;
    }
    let superseded = false;
    setGamesDetectedRead(false);
    store.get(gamesDetectedKey(userId)).then(
      (value) => {
        if (superseded) return;
        setGamesDetected(value === true);
        setGamesDetectedRead(true);
      },
      (e) => {
        console.error(`[device-init] readGamesDetected failed: ${errorText(e)}`);
        if (superseded) return;
        // A flag that cannot be read must not keep offering the onboarding.
        setGamesDetected(true);
        setGamesDetectedRead(true);
      },
    );
    return () => {
      superseded = true;
    };
  }, [userId]);

  const refresh = useCallback(async () => {
    console.info("[device-init] refresh clicked");
    setState({ kind: "loading" });
    try {
      setState({ kind: "ready", servers: await syncServers() });
    } catch (e) {
      const text = errorText(e);
      console.error(`[device-init] refresh failed: ${text}`);
      setState({ kind: "error", message: text });
    }
  }, []);

  const retry = useCallback(async () => {
    console.info("[device-init] retry clicked");
    setState({ kind: "loading" });
    try {
      const servers = await retryEnroll();
      console.info(`[device-init] retry done servers=${servers.length} with_peer=${withPeer(servers)}`);
      setState({ kind: "ready", servers });
    } catch (e) {
      const text = errorText(e);
      console.error(`[device-init] retry failed: ${text}`);
      setState({ kind: "error", message: text });
    }
  }, []);

  const markGameDetectionDone = useCallback(async () => {
    if (!userId) return;
    await store.set(gamesDetectedKey(userId), true);
    await store.save();
    setGamesDetected(true);
  }, [userId]);

  const needsGameDetection = userId !== null && me !== null && gamesDetectedRead && !gamesDetected;

  const value = useMemo<DeviceContextValue>(
    () => ({ state, refresh, retry, me, meError, needsGameDetection, markGameDetectionDone }),
    [state, refresh, retry, me, meError, needsGameDetection, markGameDetectionDone],
  );
  return <DeviceContext.Provider value={value}>{children}</DeviceContext.Provider>;
}

export function useDevice(): DeviceContextValue {
  const value = useContext(DeviceContext);
  if (!value) throw new Error("useDevice must be used inside DeviceProvider");
  return value;
}
