import { useEffect, useState } from "react";
import { listen } from "../api/bridge";
import { getAuthState } from "../api/commands";
import type { AuthStatePayload, SessionUser } from "../api/types";
import { errorText } from "../lib/errors";

export type AuthState =
  | { status: "loading" }
  | { status: "signed_in"; user: SessionUser | null; offline?: boolean }
  | { status: "signed_out"; error?: string };

export function readAuthState(payload: AuthStatePayload | null | undefined): AuthState {
  if (payload && payload.status === "signed_in") {
    // Signed in without a user record: signed in all the same; the device flows wait for a user.
    const u = payload.user;
    const user = u && typeof u.id === "string" ? { id: u.id, email: u.email ?? null } : null;
    return { status: "signed_in", user, offline: payload.offline };
  }
  return { status: "signed_out", error: payload?.error };
}

/** Whether a user is signed in; every caller keeps its own copy, following the same events. */
export function useAuthState(): AuthState {
  const [state, setState] = useState<AuthState>({ status: "loading" });

  useEffect(() => {
    let gone = false;
    let current: AuthState = { status: "loading" };
    const apply = (next: AuthState) => {
      current = next;
      setState(next);
    };
    let unlisten: (() => void) | null = null;

    void (async () => {
      const un = await listen<AuthStatePayload>("auth://state", (e) => {
        if (!gone) apply(readAuthState(e.payload));
      });
      if (gone) {
        un();
        return;
      }
      unlisten = un;
      try {
        const answer = await getAuthState();
        // An event that arrived meanwhile wins over the answer.
        if (!gone && current.status === "loading") apply(readAuthState(answer));
      } catch (e) {
        console.error(`[auth] could not read auth state: ${errorText(e)}`);
        if (!gone && current.status === "loading") apply({ status: "signed_out" });
      }
    })();

    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);

  return state;
}
