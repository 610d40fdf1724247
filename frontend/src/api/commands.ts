// One wrapper per native command the page uses; the rest of the page calls the back end
// through these. Answers and failure texts are the command's own.
import { invoke, invokeWithToken } from "./bridge";
import type {
  AuthStatePayload,
  BrowserSignInStart,
  ConnectTarget,
  DetectedGame,
  DiagnosticHop,
  DirectPingResult,
  DisconnectCause,
  FanoutPingsResult,
  MasterAppRow,
  MeResponse,
  ServerNode,
  ServerWithPeer,
  SettingsInfo,
  TunnelStatusInfo,
  UserAppRow,
} from "./types";

export const getAuthState = () => invoke<AuthStatePayload>("get_auth_state");
export const startBrowserSignIn = () => invoke<BrowserSignInStart>("start_browser_sign_in");
export const cancelBrowserSignIn = () => invoke<null>("cancel_browser_sign_in");
export const signOut = () => invoke<null>("sign_out");

export const initDevice = (clerkUserId: string) =>
  invokeWithToken<string>("init_device", { clerkUserId });
export const setSentryUser = (userId: string, email: string | null) =>
  invoke<null>("set_sentry_user", { userId, email });
export const syncServers = () => invokeWithToken<ServerWithPeer[]>("sync_servers");
export const retryEnroll = () => invokeWithToken<ServerWithPeer[]>("retry_enroll");
export const getMe = () => invokeWithToken<MeResponse>("get_me");

export const pingServerNodes = (nodes: ServerNode[]) =>
  invoke<[string, number | null][]>("ping_server_nodes", { nodes });

export const connectTunnel = (serverId: string) =>
  invokeWithToken<null>("connect_tunnel", { serverId });
export const disconnectTunnel = (cause?: DisconnectCause) =>
  invoke<null>("disconnect_tunnel", { cause });
export const getTunnelStatus = () => invoke<TunnelStatusInfo>("get_tunnel_status");

export const getRunningApps = () => invoke<string[]>("get_running_apps");
export const getUserApps = () => invoke<UserAppRow[]>("get_user_apps");
export const getMasterApps = () => invoke<MasterAppRow[]>("get_master_apps");
export const addUserApp = (id: string) => invoke<null>("add_user_app", { id });
export const removeUserApp = (id: string) => invoke<null>("remove_user_app", { id });
export const setUserAppEnabled = (id: string, enabled: boolean) =>
  invoke<null>("set_user_app_enabled", { id, enabled });
export const detectInstalledGames = () => invoke<DetectedGame[]>("detect_installed_games");

export const parseConnectString = (input: string) =>
  invoke<ConnectTarget>("parse_connect_string_cmd", { input });
export const pingTargetDirect = (target: string) =>
  invoke<DirectPingResult>("ping_target_direct", { target });
export const probeServersForTarget = (target: string) =>
  invokeWithToken<FanoutPingsResult>("probe_servers_for_target", { target });

export const runDiagnostics = (host: string, mode: string, serverSlug: string) =>
  invoke<DiagnosticHop[]>("run_diagnostics", { host, mode, serverSlug });
export const cancelDiagnostics = () => invoke<null>("cancel_diagnostics");

export const telemetryBeat = (isFinal: boolean) =>
  invokeWithToken<null>("telemetry_beat", { isFinal });
export const telemetryRecordTest = (payload: unknown) =>
  invoke<null>("telemetry_record_test", { payload });

export const getSettings = () => invoke<SettingsInfo>("get_settings");
export const setNotifications = (enabled: boolean) =>
  invoke<null>("set_notifications", { enabled });
export const getAutostart = () => invoke<boolean>("get_autostart");
export const setAutostart = (enabled: boolean) => invoke<null>("set_autostart", { enabled });
