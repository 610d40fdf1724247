import { Minus, Plus, Search } from "lucide-react";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { detectInstalledGames } from "../../api/commands";
import type { DetectedGame } from "../../api/types";
import { Button } from "../../components/ui/button";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "../../components/ui/card";
import { Switch } from "../../components/ui/switch";
import { errorText } from "../../lib/errors";
import { useAppStore } from "../../stores/app-store";
import { useAppsStore } from "../../stores/apps-store";

const row = "flex items-center justify-between gap-3 rounded-[var(--radius)] px-3 py-2";

function ComingSoon() {
  const { t } = useTranslation();
  return (
    <span className="rounded-full border bg-muted/40 px-2 py-0.5 text-[10px] font-medium tracking-wide text-muted-foreground uppercase">
      {t("apps.comingSoon")}
    </span>
  );
}

function NameAndExe({ name, exe }: { name: string; exe: string | null }) {
  return (
    <div className="flex min-w-0 flex-col">
      <span className="text-sm font-medium">{name}</span>
      {exe && <span className="truncate font-mono text-[10px] text-muted-foreground">{exe}</span>}
    </div>
  );
}

export function AppsScreen() {
  const { t } = useTranslation();
  const apps = useAppsStore((s) => s.apps);
  const masterApps = useAppsStore((s) => s.masterApps);
  const tunnelStatus = useAppStore((s) => s.tunnel.status);
  const [installed, setInstalled] = useState<DetectedGame[]>([]);
  const [scanning, setScanning] = useState(false);
  const [busyId, setBusyId] = useState<string | null>(null);
  const locked = tunnelStatus === "connected" || tunnelStatus === "connecting";
  const toast = useAppStore.getState().showToast;

  useEffect(() => {
    let gone = false;
    detectInstalledGames()
      .then((games) => {
        if (!gone) setInstalled(games);
      })
      .catch(() => {});
    return () => {
      gone = true;
    };
  }, []);

  const scan = async () => {
    setScanning(true);
    try {
      const games = await detectInstalledGames();
      setInstalled(games);
      toast(t("apps.scan.result", { count: games.length }), "success");
    } catch (e) {
      toast(errorText(e, t("apps.scan.failed")), "error");
    } finally {
      setScanning(false);
    }
  };

  const add = async (id: string) => {
    setBusyId(id);
    try {
      await useAppsStore.getState().addApp(id);
    } catch (e) {
      toast(errorText(e, t("apps.toast.addFailed")), "error");
    } finally {
      setBusyId(null);
    }
  };

  // A refused change flips back silently; only one the program could not save says why.
  const toggle = (id: string, enabled: boolean) =>
    useAppsStore
      .getState()
      .setEnabled(id, enabled)
      .catch((e) => toast(errorText(e), "error"));

  const remove = async (id: string) => {
    if (locked) {
      toast(t("apps.toast.removeWhileActive"), "error");
      return;
    }
    setBusyId(id);
    try {
      await useAppsStore.getState().removeApp(id);
    } catch (e) {
      toast(errorText(e, t("apps.toast.removeFailed")), "error");
    } finally {
      setBusyId(null);
    }
  };

  const available = masterApps.filter((m) => !m.added);

  return (
    <div data-screen="apps" className="flex flex-col gap-4 p-4">
      <Card>
        <CardHeader>
          <CardTitle>{t("apps.scan.title")}</CardTitle>
          <CardDescription>{t("apps.scan.description")}</CardDescription>
        </CardHeader>
        <CardContent className="flex flex-col gap-2">
          {installed.length === 0 && <p className="text-xs text-muted-foreground">{t("apps.scan.empty")}</p>}
          {installed.map((g) => (
            <div key={g.id} className={`${row} bg-muted/40`}>
              <NameAndExe name={g.name} exe={g.exePath} />
              <span className="text-primary" aria-hidden="true">
                ✓
              </span>
            </div>
          ))}
          <Button variant="outline" className="mt-1" disabled={scanning} onClick={() => void scan()}>
            <Search />
            {scanning ? t("apps.scan.scanning") : t("apps.scan.button")}
          </Button>
        </CardContent>
      </Card>

      <Card>
        <CardHeader>
          <CardTitle>{t("apps.myApps.title")}</CardTitle>
          <CardDescription>{t("apps.myApps.description")}</CardDescription>
        </CardHeader>
        <CardContent className="flex flex-col gap-2">
          {apps.length === 0 && <p className="text-xs text-muted-foreground">{t("apps.myApps.empty")}</p>}
          {apps.map((a) => (
            <div key={a.id} className={`${row} bg-muted/40`} data-app={a.id}>
              <NameAndExe name={a.name} exe={a.exeName} />
              <div className="flex items-center gap-2">
                {a.status === "active" ? (
                  <Switch
                    aria-label={a.name}
                    checked={a.enabled}
                    disabled={locked}
                    onCheckedChange={(v) => void toggle(a.id, v)}
                  />
                ) : (
                  <ComingSoon />
                )}
                <Button
                  variant="ghost"
                  size="icon-sm"
                  className="text-muted-foreground hover:text-destructive"
                  aria-label={t("apps.removeAria", { name: a.name })}
                  disabled={locked || busyId === a.id}
                  onClick={() => void remove(a.id)}
                >
                  <Minus />
                </Button>
              </div>
            </div>
          ))}
          {locked && apps.length > 0 && (
            <p className="text-[10px] text-muted-foreground">{t("apps.myApps.lockedHint")}</p>
          )}
        </CardContent>
      </Card>

      {available.length > 0 && (
        <Card>
          <CardHeader>
            <CardTitle>{t("apps.available.title")}</CardTitle>
            <CardDescription>{t("apps.available.description")}</CardDescription>
          </CardHeader>
          <CardContent className="flex flex-col gap-2">
            {available.map((m) => (
              <div key={m.id} className={`${row} border`} data-catalog-app={m.id}>
                <NameAndExe name={m.name} exe={m.exeName} />
                <div className="flex items-center gap-2">
                  {m.status !== "active" && <ComingSoon />}
                  <Button
                    variant="outline"
                    size="icon-sm"
                    aria-label={t("apps.addAria", { name: m.name })}
                    disabled={m.status !== "active" || busyId === m.id}
                    onClick={() => void add(m.id)}
                  >
                    <Plus />
                  </Button>
                </div>
              </div>
            ))}
          </CardContent>
        </Card>
      )}
    </div>
  );
}
