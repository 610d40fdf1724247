// Records exchanged with the native commands, as the page reads them.

export type TunnelStatusText = "connected" | "disconnected" | "connecting" | "error";

export type TunnelStatusInfo = {
  status: TunnelStatusText | string;
  serverId: string | null;
  connectedSince: number | null;
};

export type SettingsInfo = {
  notifications: boolean;
  theme: string | null;
  locale: string | null;
};

export type SessionUser = { id: string; email: string | null };

export type AuthStatePayload = {
  status: string;
  user?: SessionUser | null;
  offline?: boolean;
  error?: string;
};

export type BrowserSignInStart = { port: number; state: string };

export type UserAppRow = {
  id: string;
  name: string;
  exeName: string | null;
  status: string;
  enabled: boolean;
};

export type MasterAppRow = {
  id: string;
  name: string;
  exeName: string | null;
  status: string;
  added: boolean;
};

export type DetectedGame = { id: string; name: string; exePath: string };

export type PublicServer = {
  id: string;
  slug: string;
  city: string;
  country: string;
  endpoint: string;
  [key: string]: unknown;
};

export type PublicPeer = { [key: string]: unknown };

export type ServerWithPeer = { server: PublicServer; peer: PublicPeer | null };

export type MeResponse = { [key: string]: unknown };

export type ServerNode = {
  id: string;
  name: string;
  ip: string;
  location: string;
  wg_port: number;
  api_port: number;
};

export type ConnectTarget = { ip: string; port: number | null };

export type DirectPingResult =
  | { kind: "ok"; avg_ms: number; samples_ms: number[]; lost: number }
  | { kind: "unreachable"; reason: string }
  | { kind: string; [key: string]: unknown };

export type ServerPingData = {
  ip: string;
  sent: number;
  received: number;
  lossPct: number;
  minMs: number;
  avgMs: number;
  maxMs: number;
  stddevMs: number;
  durationMs: number;
};

export type ServerPingResult = {
  serverId: string;
  slug: string;
  region: string;
  city: string;
  country: string;
  endpoint: string;
  ok: boolean;
  data?: ServerPingData;
  error?: string;
};

export type FanoutPingsResult = { target: string; results: ServerPingResult[] };

export type DiagnosticHop = {
  ttl: number;
  ip: string | null;
  sent: number;
  recv: number;
  lossPct: number;
  lastMs: number | null;
  avgMs: number | null;
  bestMs: number | null;
  worstMs: number | null;
  jitterMs: number | null;
};

export type DiagnosticsProgress = { round: number; totalRounds: number; hops: DiagnosticHop[] };

export type DisconnectCause = "switch_server" | "connect_cleanup" | "test_setup";
