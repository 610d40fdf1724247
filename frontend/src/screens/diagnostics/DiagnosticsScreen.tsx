import { useState } from "react";
import { useTranslation } from "react-i18next";
import type { DiagnosticsProgress } from "../../api/types";
import { Button } from "../../components/ui/button";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "../../components/ui/card";
import { useBridgeEvent } from "../../hooks/useBridgeEvent";
import { useCopyText } from "../../hooks/useCopyText";
import { useServers } from "../../hooks/useServers";
import { formatHopsReport } from "../../lib/diagnostics-report";
import { endpointHost } from "../../lib/servers";
import { PROGRESS_EVENT, useDiagnosticsStore } from "../../stores/diagnostics-store";
import { CountdownRing } from "./CountdownRing";
import { ServerPicker } from "./ServerPicker";

type Mode = "traceroute" | "mtr";

export function DiagnosticsScreen() {
  const { t } = useTranslation();
  const { servers: rows } = useServers();
  const run = useDiagnosticsStore((s) => s.run);
  const serverSlug = useDiagnosticsStore((s) => s.serverSlug);
  const [mode, setMode] = useState<Mode>("traceroute");
  const { copied, copy, reset: resetCopied } = useCopyText("diagnostics");
  // Progress is followed while this screen is shown; a run left behind still gets its answer.
  useBridgeEvent<DiagnosticsProgress>(PROGRESS_EVENT, (p) => useDiagnosticsStore.getState().applyProgress(p));

  const servers = rows.map((r) => r.server);
  const chosen = servers.find((s) => s.slug === serverSlug) ?? servers[0] ?? null;
  const running = run.kind === "running";
  const report = run.kind === "done" && run.hops.length > 0 ? formatHopsReport(run.hops, run.mode, run.host) : null;

  const start = () => {
    if (!chosen) return;
    resetCopied();
    void useDiagnosticsStore.getState().start(endpointHost(chosen.endpoint), mode, chosen.slug);
  };

  const modeButton = (m: Mode, key: string) => (
    <Button
      size="sm"
      className="flex-1"
      variant={mode === m ? "default" : "outline"}
      aria-pressed={mode === m}
      disabled={running}
      onClick={() => setMode(m)}
    >
      {t(key)}
    </Button>
  );

  return (
    <div data-screen="diagnostics" className="flex flex-col gap-4 p-4">
      {/* The server picker's list opens below its card: the card must not clip it. */}
      <Card className="overflow-visible">
        <CardHeader>
          <CardTitle>{t("diagnostics.title")}</CardTitle>
          <CardDescription>{t("diagnostics.subtitle")}</CardDescription>
        </CardHeader>
        <CardContent className="flex flex-col gap-3">
          {servers.length === 0 ? (
            <p className="text-sm text-muted-foreground">{t("diagnostics.noServers")}</p>
          ) : (
            <>
              <div className="flex items-center gap-3">
                <label htmlFor="diag-server" className="text-xs text-muted-foreground">
                  {t("diagnostics.server")}
                </label>
                <ServerPicker
                  servers={servers}
                  chosen={chosen}
                  onChoose={(slug) => useDiagnosticsStore.getState().setServerSlug(slug)}
                  disabled={running}
                />
              </div>
              <div className="flex items-center gap-2">
                {modeButton("traceroute", "diagnostics.modeTraceroute")}
                {modeButton("mtr", "diagnostics.modeMtr")}
                {running ? (
                  <Button size="sm" variant="destructive" onClick={() => useDiagnosticsStore.getState().cancel()}>
                    {t("diagnostics.stop")}
                  </Button>
                ) : (
                  <Button size="sm" disabled={!chosen} onClick={start}>
                    {t("diagnostics.run")}
                  </Button>
                )}
              </div>
            </>
          )}
        </CardContent>
      </Card>

      {run.kind === "error" && (
        <p role="alert" className="text-xs text-destructive">
          {`${t("diagnostics.failed")}: ${run.message}`}
        </p>
      )}

      {run.kind === "running" && (
        <Card size="sm">
          <CardContent className="flex items-center gap-3">
            <CountdownRing remaining={Math.max(0, run.totalRounds - run.round)} total={run.totalRounds} />
            <span className="text-xs text-muted-foreground">{t("diagnostics.running")}</span>
          </CardContent>
        </Card>
      )}

      {run.kind === "done" && (
        <Card size="sm">
          <CardContent className="flex flex-col gap-2">
            {report === null ? (
              <p className="text-xs text-muted-foreground">{t("diagnostics.noResponses")}</p>
            ) : (
              <>
                <div className="flex justify-end">
                  <Button size="sm" variant="outline" onClick={() => void copy(report)}>
                    {copied ? t("diagnostics.copied") : t("diagnostics.copy")}
                  </Button>
                </div>
                <pre
                  data-testid="diag-report"
                  className="overflow-x-auto font-mono text-[10px] leading-4 whitespace-pre select-text"
                >
                  {report}
                </pre>
              </>
            )}
          </CardContent>
        </Card>
      )}
    </div>
  );
}
