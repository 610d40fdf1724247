import { ChevronDown, RefreshCw } from "lucide-react";
import { useEffect, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../../components/ui/button";
import { Card, CardContent } from "../../components/ui/card";
import { Spinner } from "../../components/ui/spinner";
import { useConnect } from "../../hooks/useConnect";
import { useNow } from "../../hooks/useNow";
import { useServers } from "../../hooks/useServers";
import { cn } from "../../lib/cn";
import {
  bestServerId,
  cooldownSecondsLeft,
  formatPingMs,
  serverName,
  sortByPing,
  type ServerRow as Row,
} from "../../lib/servers";
import { useAppStore } from "../../stores/app-store";
import { ConfirmPanel } from "./ConfirmPanel";

function ServerRow({
  row,
  best,
  onConnect,
  onRetry,
}: {
  row: Row;
  best: boolean;
  onConnect: () => void;
  onRetry: () => void;
}) {
  const { t } = useTranslation();
  const tunnel = useAppStore((s) => s.tunnel);
  const busy = useAppStore((s) => s.connectBusy);
  const { server, peer } = row;
  const connectedHere = tunnel.status === "connected" && tunnel.serverId === server.id;
  return (
    <li
      data-testid="server-row"
      data-server-id={server.id}
      className={cn(
        "flex items-center gap-3 rounded-[var(--radius)] border px-3 py-2",
        best && "border-emerald/40",
        !peer && "opacity-60",
      )}
    >
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-1.5">
          <span className="truncate text-sm font-medium">{server.slug}</span>
          {best && (
            <span className="rounded-sm bg-emerald/15 px-1 text-[10px] text-emerald">{t("home.manual.best")}</span>
          )}
        </div>
        <div className="text-[11px] text-muted-foreground">{`${server.city}, ${server.country}`}</div>
        {!peer && <div className="text-[10px] text-amber/80">{t("dashboard.servers.notAvailable")}</div>}
      </div>
      <span data-testid="server-ping" className="font-mono text-xs tabular-nums">
        {formatPingMs(row.pingMs)}
      </span>
      {!peer ? (
        <Button size="sm" variant="outline" onClick={onRetry}>
          {t("common.retry")}
        </Button>
      ) : connectedHere ? (
        <span className="text-xs font-medium text-emerald">{t("home.manual.connected")}</span>
      ) : (
        <Button size="sm" variant="outline" disabled={busy || tunnel.status === "connecting"} onClick={onConnect}>
          {t("common.connect")}
        </Button>
      )}
    </li>
  );
}

export function ManualServerList() {
  const { t } = useTranslation();
  const { state, servers, refresh, retry } = useServers();
  const { connect } = useConnect();
  const tunnel = useAppStore((s) => s.tunnel);
  const [open, setOpen] = useState(false);
  const [pendingSwitch, setPendingSwitch] = useState<string | null>(null);
  const [cooldownStart, setCooldownStart] = useState<number | null>(null);
  const now = useNow(cooldownStart !== null, 1000, cooldownStart);
  const secondsLeft = cooldownSecondsLeft(cooldownStart, now);

  useEffect(() => {
    if (cooldownStart !== null && secondsLeft === 0) setCooldownStart(null);
  }, [cooldownStart, secondsLeft]);

  useEffect(() => {
    if (tunnel.status !== "connected") setPendingSwitch(null);
  }, [tunnel.status]);

  const sorted = useMemo(() => sortByPing(servers), [servers]);
  const best = bestServerId(sorted);
  const loading = state.kind === "loading";
  const cooling = cooldownStart !== null && secondsLeft > 0;

  const onRefresh = () => {
    if (cooling || loading) return;
    setCooldownStart(Date.now());
    void refresh();
  };

  const onConnect = (id: string) => {
    const current = useAppStore.getState().tunnel;
    if (current.status === "connected" && current.serverId !== id) setPendingSwitch(id);
    else void connect(id);
  };

  let body;
  if (state.kind === "error") {
    body = (
      <div className="flex items-center gap-2">
        <p className="flex-1 text-xs text-red">{state.message}</p>
        <Button size="sm" variant="outline" onClick={() => void retry()}>
          {t("common.retry")}
        </Button>
      </div>
    );
  } else if (loading && sorted.length === 0) {
    body = (
      <div className="flex items-center gap-2 text-xs text-muted-foreground">
        <Spinner />
        {t("dashboard.servers.loading")}
      </div>
    );
  } else if (state.kind === "ready" && sorted.length === 0) {
    body = <p className="text-xs text-muted-foreground">{t("dashboard.servers.empty")}</p>;
  } else {
    body = (
      <ul className="flex flex-col gap-2">
        {sorted.map((row) => (
          <ServerRow
            key={row.server.id}
            row={row}
            best={row.server.id === best}
            onConnect={() => onConnect(row.server.id)}
            onRetry={() => void retry()}
          />
        ))}
      </ul>
    );
  }

  return (
    <Card size="sm" data-testid="manual-list">
      <CardContent className="flex flex-col gap-3">
        <div className="flex items-center gap-2">
          <button
            type="button"
            aria-expanded={open}
            onClick={() => setOpen((o) => !o)}
            className="flex flex-1 items-center gap-1 text-left text-xs text-muted-foreground hover:text-foreground"
          >
            {t("home.manual.toggle")}
            <ChevronDown className={cn("size-3.5 transition-transform", open && "rotate-180")} aria-hidden />
          </button>
          <button
            type="button"
            aria-label={t("dashboard.servers.refreshAria")}
            disabled={cooling || loading}
            onClick={onRefresh}
            className="flex items-center gap-1 rounded-md border px-2 py-1 text-[11px] text-muted-foreground disabled:opacity-60"
          >
            <RefreshCw className={cn("size-3", (cooling || loading) && "animate-spin")} aria-hidden />
            {cooling ? t("dashboard.servers.refreshSeconds", { seconds: secondsLeft }) : t("dashboard.servers.refresh")}
          </button>
        </div>
        {open && (
          <>
            {body}
            {pendingSwitch !== null && (
              <ConfirmPanel
                message={t("home.manual.switchConfirm", { name: serverName(servers, pendingSwitch) })}
                confirmLabel={t("home.manual.switch")}
                onConfirm={() => {
                  const id = pendingSwitch;
                  setPendingSwitch(null);
                  void connect(id);
                }}
                onCancel={() => setPendingSwitch(null)}
              />
            )}
          </>
        )}
      </CardContent>
    </Card>
  );
}
