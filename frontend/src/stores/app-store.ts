import { create } from "zustand";
import type { TunnelStatusInfo } from "../api/types";
import { store as settingsFile } from "../api/plugins";
import i18n from "../i18n";

export const THEMES = ["cyberpunk", "clean-dark", "hud"] as const;
export type ThemeId = (typeof THEMES)[number];
export function isThemeId(value: unknown): value is ThemeId {
  return THEMES.includes(value as ThemeId);
}

export type ToastType = "error" | "success";
export type Toast = { message: string; type: ToastType };

export const TOAST_MS = 4000;

export type AppState = {
  tunnel: TunnelStatusInfo;
  connectBusy: boolean;
  serverPings: Record<string, number>;
  pingSweepNonce: number;
  runningAppIds: string[];
  theme: ThemeId;
  locale: string;
  localeChosen: boolean;
  notifications: boolean;
  toast: Toast | null;

  setTunnel: (tunnel: TunnelStatusInfo) => void;
  setTunnelStatus: (status: string) => void;
  setConnectBusy: (busy: boolean) => void;
  setServerPings: (pings: Record<string, number>) => void;
  bumpPingSweepNonce: () => void;
  setRunningAppIds: (ids: string[]) => void;
  setTheme: (theme: ThemeId) => void;
  setLocale: (locale: string) => void;
  setLocaleChosen: (chosen: boolean) => void;
  setNotifications: (on: boolean) => void;
  showToast: (message: string, type?: ToastType) => void;
  clearToast: () => void;
};

let toastTimer: ReturnType<typeof setTimeout> | null = null;

// Store-file writes are fire-and-forget: the in-memory value is what the page goes by.
function persist(key: string, value: string): void {
  settingsFile
    .set(key, value)
    .then(() => settingsFile.save())
    .catch(() => {});
}

export const useAppStore = create<AppState>()((set, get) => ({
  tunnel: { status: "disconnected", serverId: null, connectedSince: null },
  connectBusy: false,
  serverPings: {},
  pingSweepNonce: 0,
  runningAppIds: [],
  theme: "clean-dark",
  locale: "en",
  localeChosen: false,
  // As the back end starts: off until its stored value is read.
  notifications: false,
  toast: null,

  setTunnel: (tunnel) => set({ tunnel }),
  setTunnelStatus: (status) => set({ tunnel: { ...get().tunnel, status } }),
  setConnectBusy: (connectBusy) => set({ connectBusy }),
  setServerPings: (serverPings) => set({ serverPings }),
  bumpPingSweepNonce: () => set({ pingSweepNonce: get().pingSweepNonce + 1 }),
  setRunningAppIds: (runningAppIds) => set({ runningAppIds }),
  setTheme: (theme) => {
    document.documentElement.setAttribute("data-theme", theme);
    set({ theme });
    persist("theme", theme);
  },
  setLocale: (locale) => {
    void i18n.changeLanguage(locale);
    set({ locale, localeChosen: true });
    persist("locale", locale);
  },
  setLocaleChosen: (localeChosen) => set({ localeChosen }),
  setNotifications: (notifications) => set({ notifications }),
  showToast: (message, type = "error") => {
    if (toastTimer !== null) clearTimeout(toastTimer);
    set({ toast: { message, type } });
    toastTimer = setTimeout(() => {
      toastTimer = null;
      set({ toast: null });
    }, TOAST_MS);
  },
  clearToast: () => {
    if (toastTimer !== null) clearTimeout(toastTimer);
    toastTimer = null;
    set({ toast: null });
  },
}));
