import type { ReactNode } from "react";
import { useAuthState } from "../../hooks/useAuthState";

export function SignedInGate({ children }: { children: ReactNode }) {
  return useAuthState().status === "signed_in" ? <>{children}</> : null;
}

export function SignedOutGate({ children }: { children: ReactNode }) {
  return useAuthState().status === "signed_out" ? <>{children}</> : null;
}
