// Framework facilities reached over the bridge under reserved "plugin:" names, so that unknown
// application commands still answer "Command {} not found". The native side implements the
// same names with the same argument and answer shapes; keep the two in step.
import { invoke } from "./bridge";

export const PLUGIN = {
  appVersion: "plugin:app|version",
  appWebsiteUrl: "plugin:app|website_url",
  appPageUrlFile: "plugin:app|page_url_file",
  log: "plugin:log|log",
  storeGet: "plugin:store|get",
  storeSet: "plugin:store|set",
  storeSave: "plugin:store|save",
  windowMinimize: "plugin:window|minimize",
  windowClose: "plugin:window|close",
  windowStartDragging: "plugin:window|start_dragging",
  openUrl: "plugin:opener|open_url",
  processRestart: "plugin:process|restart",
  dialogSave: "plugin:dialog|save",
  fsWriteFile: "plugin:fs|write_file",
  updaterEnabled: "plugin:updater|enabled",
  updaterCheck: "plugin:updater|check",
  updaterDownloadAndInstall: "plugin:updater|download_and_install",
  crashReportEnvelope: "plugin:crash-report|envelope",
  crashReportBreadcrumb: "plugin:crash-report|breadcrumb",
} as const;

/** Event carrying download progress of `downloadAndInstall`. */
export const UPDATER_PROGRESS_EVENT = "plugin:updater|progress";

export const SETTINGS_FILE = "settings.json";

export type LogLevel = "info" | "warn" | "error";

export const appVersion = () => invoke<string>(PLUGIN.appVersion);
export const websiteUrl = () => invoke<string>(PLUGIN.appWebsiteUrl);
/** Where a run without a window writes the page's address; null while a window shows the page. */
export const pageUrlFile = () => invoke<string | null>(PLUGIN.appPageUrlFile);

export const writeLog = (level: LogLevel, message: string) =>
  invoke<null>(PLUGIN.log, { level, message });

/** One key-value store file, the same in-memory store the native side keeps. */
export const store = {
  get: <T = unknown>(key: string, path = SETTINGS_FILE) =>
    invoke<T | null>(PLUGIN.storeGet, { path, key }),
  set: (key: string, value: unknown, path = SETTINGS_FILE) =>
    invoke<null>(PLUGIN.storeSet, { path, key, value }),
  save: (path = SETTINGS_FILE) => invoke<null>(PLUGIN.storeSave, { path }),
};

export const currentWindow = {
  minimize: () => invoke<null>(PLUGIN.windowMinimize),
  close: () => invoke<null>(PLUGIN.windowClose),
  startDragging: () => invoke<null>(PLUGIN.windowStartDragging),
};

export const openUrl = (url: string) => invoke<null>(PLUGIN.openUrl, { url });

export const relaunch = () => invoke<null>(PLUGIN.processRestart);

export type SaveFilter = { name: string; extensions: string[] };
export const saveDialog = (defaultPath: string, filters: SaveFilter[]) =>
  invoke<string | null>(PLUGIN.dialogSave, { defaultPath, filters });

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = "";
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) {
    binary += String.fromCharCode(...bytes.subarray(i, i + chunk));
  }
  return btoa(binary);
}

export const writeFile = (path: string, bytes: Uint8Array) =>
  invoke<null>(PLUGIN.fsWriteFile, { path, data: bytesToBase64(bytes) });

export type UpdaterUpdate = {
  rid: number;
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
  /** Why the last update installed did not stay, until one has come up since; null without one. */
  rolledBack: string | null;
};

export type UpdaterProgress =
  | { rid: number; event: "Started"; contentLength: number | null }
  | { rid: number; event: "Progress"; chunkLength: number }
  | { rid: number; event: "Finished" };

/** The crash-report bridge: a whole report envelope, or one breadcrumb for later reports. */
export const crashReport = {
  envelope: (envelope: string) => invoke<null>(PLUGIN.crashReportEnvelope, { envelope }),
  breadcrumb: (breadcrumb: Record<string, unknown>) =>
    invoke<null>(PLUGIN.crashReportBreadcrumb, { breadcrumb }),
};

/** Whether this build has an update endpoint at all (without one, no check is ever made). */
export const updaterEnabled = () => invoke<boolean>(PLUGIN.updaterEnabled);
export const updaterCheck = () => invoke<UpdaterUpdate | null>(PLUGIN.updaterCheck);
export const updaterDownloadAndInstall = (rid: number) =>
  invoke<null>(PLUGIN.updaterDownloadAndInstall, { rid });
