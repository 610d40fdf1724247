import { Info } from "lucide-react";
import { useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import type { DirectPingResult, ServerPingResult } from "../../api/types";
import { Button } from "../../components/ui/button";
import { Card, CardContent } from "../../components/ui/card";
import { Popover, PopoverContent, PopoverTrigger } from "../../components/ui/popover";
import { Spinner } from "../../components/ui/spinner";
import { useConnect } from "../../hooks/useConnect";
import { useServers } from "../../hooks/useServers";
import { cn } from "../../lib/cn";
import { retryFanout } from "../../lib/match-test";
import {
  directFigure,
  formatDelta,
  formatMs,
  routeComparison,
  serverNames,
  targetText,
  type ComparisonCard,
  type Recommendation,
  type RouteComparison,
} from "../../lib/route-comparison";
import { useAppStore } from "../../stores/app-store";
import { isFailed, useMatchTestStore, type MatchTestState } from "../../stores/match-test-store";
import { ShareMenu } from "./share/ShareMenu";

type Part<T> = { status: "pending" } | { status: "failed"; message: string } | { status: "done"; value: T };

type View = {
  shown: boolean;
  comparison: RouteComparison;
  direct: Part<DirectPingResult>;
  fanout: Part<ServerPingResult[]>;
};

function part<T>(v: T | { failed: string }): Part<T> {
  return isFailed(v) ? { status: "failed", message: v.failed } : { status: "done", value: v as T };
}

/** The shown test's parts and its comparison with the current pings, or null with no test. */
export function useRouteComparison(): View | null {
  const state = useMatchTestStore((s) => s.state);
  const pings = useAppStore((s) => s.serverPings);
  const { servers } = useServers();
  return useMemo(() => view(state, pings, serverNames(servers)), [state, pings, servers]);
}

function view(state: MatchTestState, pings: Record<string, number>, names: Record<string, string>): View | null {
  let direct: Part<DirectPingResult>;
  let fanout: Part<ServerPingResult[]>;
  if (state.kind === "testing") {
    direct = state.direct;
    fanout = state.fanout;
  } else if (state.kind === "result_shown") {
    direct = part(state.direct);
    fanout = part(state.fanout);
  } else return null;
  const figure = direct.status === "done" ? directFigure(direct.value) : null;
  const entries = fanout.status === "done" ? fanout.value : [];
  return {
    shown: state.kind === "result_shown",
    comparison: routeComparison(state.target, figure, entries, pings, names),
    direct,
    fanout,
  };
}

function Badge({ children }: { children: string }) {
  return (
    <span className="rounded bg-emerald/15 px-1.5 py-0.5 text-[10px] font-medium uppercase text-emerald">
      {children}
    </span>
  );
}

function DirectCard({ v }: { v: View }) {
  const { t } = useTranslation();
  const { direct, comparison } = v;
  // Whether some relay beats the direct route; only once the results are in and usable.
  const judged = v.shown && comparison.directMs !== null && v.fanout.status !== "failed";
  const beaten = comparison.cards.some((c) => c.endToEndMs !== null && c.endToEndMs < (comparison.directMs ?? 0));
  const recommended = judged && !beaten;
  const dimmed = judged && beaten;
  let value;
  if (direct.status === "pending") {
    value = (
      <span className="flex items-center gap-1.5 text-xs text-muted-foreground">
        <Spinner />
        {t("match.direct.measuring")}
      </span>
    );
  } else if (direct.status === "failed") {
    value = <span className="font-mono text-muted-foreground">—</span>;
  } else if (comparison.directMs !== null) {
    const lost = (direct.value as { lost?: unknown }).lost;
    value = (
      <div className="text-right">
        <div data-testid="direct-ms" className="font-mono text-base">
          {formatMs(comparison.directMs)}
        </div>
        <div className="text-[10px] text-muted-foreground">{t("match.direct.lost", { value: lost })}</div>
      </div>
    );
  } else {
    const reason = direct.value.kind === "unreachable" ? (direct.value as { reason?: unknown }).reason : null;
    value = (
      <div className="text-right">
        <div className="font-mono text-muted-foreground">—</div>
        {typeof reason === "string" && <div className="text-[10px] text-muted-foreground">{reason}</div>}
      </div>
    );
  }
  return (
    <Card
      size="sm"
      data-testid="direct-card"
      data-recommended={recommended || undefined}
      data-dimmed={dimmed || undefined}
      className={cn(recommended && "ring-2 ring-emerald/40", dimmed && "opacity-70")}
    >
      <CardContent className="flex items-center gap-3">
        <div className="min-w-0 flex-1">
          <div className="flex items-center gap-2">
            <span className="text-xs uppercase text-muted-foreground">{t("match.direct.label")}</span>
            {recommended && <Badge>{t("match.list.recommended")}</Badge>}
          </div>
          <div className="truncate font-mono text-[10px] text-muted-foreground">{targetText(comparison.target)}</div>
        </div>
        {value}
      </CardContent>
    </Card>
  );
}

function Row({ label, value, className }: { label: string; value: string; className?: string }) {
  return (
    <div className="flex justify-between gap-2">
      <span className="text-muted-foreground">{label}</span>
      <span className={cn("font-mono", className)}>{value}</span>
    </div>
  );
}

function LatencyBreakdown({ card }: { card: ComparisonCard }) {
  const { t } = useTranslation();
  const title = t("match.list.details.title");
  return (
    <Popover>
      <PopoverTrigger
        aria-label={title}
        className="flex size-5 items-center justify-center text-muted-foreground hover:text-foreground"
      >
        <Info className="size-3.5" aria-hidden />
      </PopoverTrigger>
      <PopoverContent side="top" align="end" sideOffset={6} className="w-56 text-xs">
        <div className="mb-2 text-[11px] uppercase text-muted-foreground">{title}</div>
        {card.recommendation === "tunnel_unreachable" ? (
          <p className="text-[11px] text-destructive">
            {t("match.list.unreachable", { reason: card.unreachableReason })}
          </p>
        ) : (
          <div className="flex flex-col gap-1">
            <Row label={t("match.list.details.youToServer")} value={formatMs(card.appToServerMs)} />
            <Row label={t("match.list.details.serverToTarget")} value={formatMs(card.serverToTargetMs)} />
            <div className="my-0.5 h-px bg-border" />
            <Row
              label={t("match.list.details.total")}
              value={formatMs(card.endToEndMs)}
              className="font-medium text-foreground"
            />
            {card.deltaMs !== null && (
              <Row
                label={t("match.list.details.vsDirect")}
                value={formatDelta(card.deltaMs)}
                className={cn(card.deltaMs > 0 && "text-emerald")}
              />
            )}
            {card.lossPct !== null && (
              <Row label={t("match.list.details.loss")} value={`${Math.round(card.lossPct)}%`} />
            )}
            {card.jitterMs !== null && <Row label={t("match.list.details.jitter")} value={formatMs(card.jitterMs)} />}
          </div>
        )}
      </PopoverContent>
    </Popover>
  );
}

const ring: Record<Recommendation, string> = {
  tunnel_faster: "ring-2 ring-emerald/40",
  similar: "ring-2 ring-foreground/10",
  tunnel_slower: "ring-2 ring-foreground/10 opacity-80",
  tunnel_unreachable: "ring-2 ring-destructive/40 opacity-70",
};

function ServerCard({
  card,
  connectingId,
  onConnect,
}: {
  card: ComparisonCard;
  connectingId: string | null;
  onConnect: (id: string) => void;
}) {
  const { t } = useTranslation();
  const tunnel = useAppStore((s) => s.tunnel);
  const { busy } = useConnect();
  const connected = tunnel.status === "connected" && tunnel.serverId === card.serverId;
  const disabled = connectingId !== null || tunnel.status === "connecting" || busy;
  let action = null;
  if (card.recommendation !== "tunnel_unreachable") {
    if (connected) action = <span className="text-xs font-medium text-emerald">{t("home.manual.connected")}</span>;
    else if (connectingId === card.serverId)
      action = (
        <span className="flex items-center gap-1.5 text-xs text-muted-foreground">
          <Spinner />
          {t("match.list.connecting")}
        </span>
      );
    else
      action = (
        <Button
          size="sm"
          variant={card.recommendation === "tunnel_faster" ? "default" : "outline"}
          disabled={disabled}
          onClick={() => onConnect(card.serverId)}
        >
          {t("common.connect")}
        </Button>
      );
  }
  return (
    <Card
      size="sm"
      data-testid="server-card"
      data-server={card.serverId}
      data-recommendation={card.recommendation}
      className={ring[card.recommendation]}
    >
      <CardContent className="flex flex-col gap-2">
        <div className="flex items-center gap-2">
          <span className="min-w-0 truncate text-sm font-medium">{card.slug}</span>
          {card.isBest && <Badge>{t("match.list.recommended")}</Badge>}
          <span className="flex-1" />
          <span data-testid="end-to-end" className="font-mono text-base">
            {formatMs(card.endToEndMs)}
          </span>
          <LatencyBreakdown card={card} />
        </div>
        {action && <div>{action}</div>}
      </CardContent>
    </Card>
  );
}

function ServerComparisonList({ v, shown }: { v: View; shown: boolean }) {
  const { t } = useTranslation();
  const [retrying, setRetrying] = useState(false);
  const [connectingId, setConnectingId] = useState<string | null>(null);
  const { connect } = useConnect();

  const retry = async () => {
    // Only results can be retried; a test still measuring gets its own answer.
    if (!shown || retrying) return;
    setRetrying(true);
    try {
      await retryFanout(v.comparison.target.ip);
    } finally {
      setRetrying(false);
    }
  };

  const onConnect = async (serverId: string) => {
    setConnectingId(serverId);
    try {
      if (await connect(serverId)) useMatchTestStore.getState().activate(serverId);
    } finally {
      setConnectingId(null);
    }
  };

  let list;
  if (v.fanout.status === "pending") {
    list = (
      <Card size="sm">
        <CardContent className="flex items-center gap-2 text-xs text-muted-foreground">
          <Spinner />
          {t("match.list.measuring")}
        </CardContent>
      </Card>
    );
  } else if (v.fanout.status === "failed") {
    list = (
      <Card size="sm" data-testid="fanout-failed" className="ring-2 ring-destructive/40">
        <CardContent className="flex flex-col items-start gap-1">
          <span className="text-xs text-destructive">{t("match.list.serviceError")}</span>
          <span className="text-[10px] text-muted-foreground">{v.fanout.message}</span>
          <Button size="sm" variant="outline" disabled={retrying} onClick={() => void retry()}>
            {t("common.retry")}
          </Button>
        </CardContent>
      </Card>
    );
  } else if (v.comparison.cards.length === 0) {
    list = <p className="text-center text-xs text-muted-foreground">{t("dashboard.servers.empty")}</p>;
  } else {
    list = (
      <div className="flex flex-col gap-2">
        {v.comparison.cards.map((card) => (
          <ServerCard key={card.serverId} card={card} connectingId={connectingId} onConnect={(id) => void onConnect(id)} />
        ))}
      </div>
    );
  }
  return (
    <>
      {list}
      {retrying && <p className="text-center text-xs text-muted-foreground">{t("tunnel.retrying")}</p>}
    </>
  );
}

/** The shown test: the direct route, then every relay's route against it. */
export function MatchResults() {
  const v = useRouteComparison();
  if (!v) return null;
  return (
    <div className="flex flex-col gap-2">
      <DirectCard v={v} />
      <ServerComparisonList v={v} shown={v.shown} />
      {v.shown && v.comparison.summary && <ShareMenu key={v.comparison.target.ip} summary={v.comparison.summary} />}
    </div>
  );
}
