import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { getAutostart, setAutostart, setNotifications } from "../../api/commands";
import { appVersion, updaterEnabled } from "../../api/plugins";
import { Button } from "../../components/ui/button";
import { Switch } from "../../components/ui/switch";
import { LOCALES, LOCALE_NAMES } from "../../i18n";
import { cn } from "../../lib/cn";
import { errorMessage, errorText } from "../../lib/errors";
import { checkForUpdate } from "../../lib/update";
import { type ThemeId, useAppStore } from "../../stores/app-store";
import { useUpdateStore } from "../../stores/update-store";

export const THEME_CHOICES = [
  { id: "cyberpunk", name: "Cyberpunk", dots: ["#00f0ff", "#ff6b35", "#00ff88", "#ff2257"] },
  { id: "clean-dark", name: "Clean Dark", dots: ["#7c5cfc", "#34d399", "#f43f5e", "#fbbf24"] },
  { id: "hud", name: "HUD", dots: ["#f59e0b", "#22c55e", "#ef4444", "#3b82f6"] },
] as const satisfies readonly { id: ThemeId; name: string; dots: readonly string[] }[];

const choice = (current: boolean) =>
  cn(
    "rounded-lg border p-3 transition-colors",
    current ? "border-primary bg-primary/10" : "bg-card hover:border-primary/40",
  );

function ThemePicker() {
  const { t } = useTranslation();
  const theme = useAppStore((s) => s.theme);
  const setTheme = useAppStore((s) => s.setTheme);
  return (
    <div className="flex flex-col gap-2">
      <span className="text-sm font-medium">{t("settings.theme")}</span>
      <div className="grid grid-cols-3 gap-2">
        {THEME_CHOICES.map((th) => (
          <button
            key={th.id}
            type="button"
            aria-pressed={theme === th.id}
            onClick={() => setTheme(th.id)}
            className={cn(choice(theme === th.id), "flex flex-col items-center gap-2")}
          >
            <span className="text-xs font-medium">{th.name}</span>
            <span className="flex gap-1.5" aria-hidden="true">
              {th.dots.map((c) => (
                <span key={c} className="size-3 rounded-full" style={{ background: c }} />
              ))}
            </span>
          </button>
        ))}
      </div>
    </div>
  );
}

function LanguagePicker() {
  const { t } = useTranslation();
  const locale = useAppStore((s) => s.locale);
  const setLocale = useAppStore((s) => s.setLocale);
  return (
    <div className="flex flex-col gap-2">
      <span className="text-sm font-medium">{t("settings.language")}</span>
      <div className="grid grid-cols-2 gap-2">
        {LOCALES.map((code) => (
          <button
            key={code}
            type="button"
            aria-pressed={locale === code}
            onClick={() => setLocale(code)}
            className={cn(choice(locale === code), "text-center text-xs font-medium")}
          >
            {LOCALE_NAMES[code]}
          </button>
        ))}
      </div>
    </div>
  );
}

function AutostartToggle() {
  const { t } = useTranslation();
  const [on, setOn] = useState(false);
  useEffect(() => {
    let gone = false;
    getAutostart()
      .then((v) => {
        if (!gone) setOn(v === true);
      })
      .catch(() => {});
    return () => {
      gone = true;
    };
  }, []);
  const change = async (next: boolean) => {
    try {
      await setAutostart(next);
      setOn(next);
    } catch (e) {
      console.error(`Failed to toggle autostart: ${errorText(e)}`);
    }
  };
  return (
    <label className="flex items-center justify-between gap-3">
      <span className="text-sm">{t("settings.autoStart")}</span>
      <Switch checked={on} onCheckedChange={(v) => void change(v)} />
    </label>
  );
}

function NotificationsToggle() {
  const { t } = useTranslation();
  const on = useAppStore((s) => s.notifications);
  const change = (next: boolean) => {
    useAppStore.getState().setNotifications(next);
    // The switch keeps the choice: the program follows it for this run whatever became of the
    // file. A failure says why it will not outlive the run.
    setNotifications(next).catch((e) => useAppStore.getState().showToast(errorText(e), "error"));
  };
  return (
    <label className="flex items-center justify-between gap-3">
      <span className="text-sm">{t("settings.notifications")}</span>
      <Switch checked={on} onCheckedChange={change} />
    </label>
  );
}

type VersionState = { kind: "reading" } | { kind: "ok"; version: string } | { kind: "failed"; error: string };

export function SettingsScreen() {
  const { t } = useTranslation();
  const [version, setVersion] = useState<VersionState>({ kind: "reading" });
  const [checking, setChecking] = useState(false);

  useEffect(() => {
    let gone = false;
    appVersion()
      .then((v) => {
        if (!gone) setVersion({ kind: "ok", version: v });
      })
      .catch((e) => {
        console.warn(`[settings] getVersion failed: ${errorMessage(e)}`);
        if (!gone) setVersion({ kind: "failed", error: errorMessage(e) });
      });
    return () => {
      gone = true;
    };
  }, []);

  const check = async () => {
    setChecking(true);
    try {
      // A build without an update endpoint makes no check: saying "up to date" would not be true.
      if (!(await updaterEnabled())) {
        useAppStore.getState().showToast(t("settings.updatesNotBuiltIn"), "error");
        return;
      }
      const update = await checkForUpdate();
      if (update) useUpdateStore.getState().setAvailable(update);
      else useAppStore.getState().showToast(t("settings.upToDate"), "success");
    } catch (e) {
      const message = errorMessage(e);
      console.error(`[settings] update check failed: ${message}`);
      useAppStore.getState().showToast(t("settings.updateCheckFailed", { message }), "error");
    } finally {
      setChecking(false);
    }
  };

  return (
    <div data-screen="settings" className="flex flex-col gap-4 p-4">
      <h1 className="themed-heading text-lg font-semibold tracking-wider">{t("settings.title")}</h1>
      <section className="themed-card flex flex-col gap-4 p-4">
        <ThemePicker />
        <LanguagePicker />
      </section>
      <section className="themed-card flex flex-col gap-4 p-4">
        <AutostartToggle />
        <NotificationsToggle />
      </section>
      <section className="themed-card flex flex-col gap-3 p-4">
        <div className="flex items-center justify-between">
          <span className="text-sm text-muted-foreground">{t("settings.version")}</span>
          {version.kind === "reading" && <span className="text-muted-foreground">…</span>}
          {version.kind === "ok" && <span className="font-mono text-xs">{version.version}</span>}
          {version.kind === "failed" && (
            <span className="text-xs text-destructive" title={version.error}>
              {t("settings.versionUnavailable")}
            </span>
          )}
        </div>
        <Button variant="outline" size="sm" disabled={checking} onClick={() => void check()}>
          {checking ? t("settings.checking") : t("settings.checkForUpdates")}
        </Button>
      </section>
    </div>
  );
}
