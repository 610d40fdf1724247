import { useState } from "react";
import { getAuthState } from "../api/commands";
import type { AuthStatePayload, SessionUser } from "../api/types";
import { errorText } from "../lib/errors";
import { useBridgeEvent } from "./useBridgeEvent";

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

  useBridgeEvent<AuthStatePayload>("auth://state", (payload) => setState(readAuthState(payload)), {
    onListening: (live) => {
      // An event that arrived meanwhile wins over the answer.
      const settle = (next: AuthState) => {
        if (live()) setState((prev) => (prev.status === "loading" ? next : prev));
      };
      getAuthState().then(
        (answer) => settle(readAuthState(answer)),
        (e: unknown) => {
          console.error(`[auth] could not read auth state: ${errorText(e)}`);
          settle({ status: "signed_out" });
        },
      );
    },
  });

  return state;
}
