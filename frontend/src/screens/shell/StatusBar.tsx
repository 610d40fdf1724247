import { useTranslation } from "react-i18next";
import { useRunningApps } from "../../hooks/useRunningApps";
import { APP_VERSION } from "../../lib/config";
import { cn } from "../../lib/cn";
import { useAppsStore, type UserApp } from "../../stores/apps-store";

/** Names of the user's apps that are running, in the order the back end reported them. */
export function runningAppNames(runningIds: string[], apps: UserApp[]): string[] {
  return runningIds.flatMap((id) => {
    const app = apps.find((a) => a.id === id);
    return app ? [app.name] : [];
  });
}

export function StatusBar() {
  const { t } = useTranslation();
  const runningIds = useRunningApps();
  const apps = useAppsStore((s) => s.apps);
  const names = runningAppNames(runningIds, apps);
  const text =
    names.length === 0
      ? t("statusBar.noApps")
      : names.length === 1
        ? t("statusBar.oneApp", { name: names[0] })
        : t("statusBar.manyApps", { name: names[0], count: names.length - 1 });
  return (
    <div className="relative z-10 flex h-8 shrink-0 items-center justify-between border-t px-4 font-theme-body text-xs text-muted-foreground">
      <div className="flex min-w-0 items-center gap-2">
        <span className={cn("size-1.5 shrink-0 rounded-full", names.length ? "bg-success" : "bg-destructive")} />
        <span className="truncate">{text}</span>
      </div>
      <span>v{APP_VERSION}</span>
    </div>
  );
}
