import { useState } from "react";
import { useTranslation } from "react-i18next";
import { disconnectTunnel } from "../../api/commands";
import { Button } from "../../components/ui/button";
import { Card, CardContent } from "../../components/ui/card";
import { useNow } from "../../hooks/useNow";
import { useRunningApps } from "../../hooks/useRunningApps";
import { useServers } from "../../hooks/useServers";
import { cn } from "../../lib/cn";
import { errorText } from "../../lib/errors";
import { directFigure, formatMs, targetText, tunnelEstimate } from "../../lib/route-comparison";
import { formatElapsed, formatPingMs, serverName } from "../../lib/servers";
import { useAppStore } from "../../stores/app-store";
import { useAppsStore } from "../../stores/apps-store";
import { useMatchTestStore } from "../../stores/match-test-store";

const label = "text-xs uppercase tracking-wide text-muted-foreground";

function GameChip() {
  const { t } = useTranslation();
  const running = useRunningApps();
  const apps = useAppsStore((s) => s.apps);
  const app = apps.find((a) => running.includes(a.id));
  return (
    <span
      data-testid="game-chip"
      className={cn(
        "rounded-full border px-2 py-0.5 text-[10px] whitespace-nowrap",
        app ? "border-emerald/50 text-emerald" : "border-border text-muted-foreground",
      )}
    >
      {app ? t("home.status.appRunning", { name: app.name }) : t("home.status.noApp")}
    </span>
  );
}

export function TunnelStatusCard() {
  const { t } = useTranslation();
  const tunnel = useAppStore((s) => s.tunnel);
  const pings = useAppStore((s) => s.serverPings);
  const test = useMatchTestStore((s) => s.state);
  const { servers } = useServers();
  const [busy, setBusy] = useState(false);
  const connected = tunnel.status === "connected";
  const now = useNow(connected && tunnel.connectedSince != null, 1000, `${tunnel.status}:${tunnel.connectedSince}`);
  const name = serverName(servers, tunnel.serverId);

  if (!connected) {
    const connecting = tunnel.status === "connecting";
    return (
      <Card size="sm" data-testid="status-card">
        <CardContent className="flex items-center gap-2">
          <span
            className={cn("size-2 shrink-0 rounded-full", connecting ? "animate-pulse bg-amber" : "bg-muted-foreground")}
          />
          <span className="flex-1 text-sm">
            {connecting
              ? name
                ? t("home.status.connectingTo", { name })
                : t("home.status.connecting")
              : t("home.status.notConnected")}
          </span>
          <GameChip />
        </CardContent>
      </Card>
    );
  }

  const disconnect = async () => {
    setBusy(true);
    try {
      await disconnectTunnel();
    } catch (e) {
      useAppStore.getState().showToast(errorText(e), "error");
    } finally {
      setBusy(false);
    }
  };

  const active = test.kind === "active" && test.activeServerId === tunnel.serverId ? test : null;
  const swept = tunnel.serverId ? pings[tunnel.serverId] : undefined;
  let body;
  if (active) {
    const direct = directFigure(active.direct);
    const estimate = tunnelEstimate(active.fanout, tunnel.serverId, pings);
    body = (
      <div className="flex justify-around text-center">
        <div>
          <div className={label}>{t("common.direct")}</div>
          <div data-testid="active-direct" className="font-mono text-lg">
            {formatMs(direct)}
          </div>
        </div>
        <div>
          <div className={label}>Pelnira</div>
          <div data-testid="active-tunnel" className="font-mono text-lg text-emerald">
            {formatMs(estimate)}
          </div>
        </div>
      </div>
    );
  } else {
    body = (
      <div className="text-center">
        <div className={label}>{t("home.status.yourPing", { name })}</div>
        <div data-testid="connected-ping" className="font-mono text-2xl text-emerald tabular-nums">
          {formatPingMs(swept)}
        </div>
        <p className="text-[10px] text-muted-foreground">{t("home.status.testHint")}</p>
      </div>
    );
  }

  return (
    <Card data-testid="status-card" className="ring-2 ring-emerald/40">
      <CardContent className="flex flex-col gap-3">
        <div className="flex items-center gap-2">
          <span className="size-2 shrink-0 animate-pulse rounded-full bg-emerald" />
          <span className="flex-1 truncate font-medium">{t("home.status.connectedTo", { name })}</span>
          {tunnel.connectedSince != null && (
            <span data-testid="connected-clock" className="font-mono text-xs text-emerald tabular-nums">
              {formatElapsed(now - tunnel.connectedSince)}
            </span>
          )}
        </div>
        <div className="flex items-center gap-2">
          <span data-testid="active-target" className="flex-1 truncate font-mono text-xs text-muted-foreground">
            {active ? targetText(active.target) : null}
          </span>
          <GameChip />
        </div>
        {body}
        <Button variant="destructive" disabled={busy} onClick={() => void disconnect()}>
          {t("common.disconnect")}
        </Button>
      </CardContent>
    </Card>
  );
}
