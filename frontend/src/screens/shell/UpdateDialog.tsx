import { Trans, useTranslation } from "react-i18next";
import { openUrl, websiteUrl } from "../../api/plugins";
import { Button } from "../../components/ui/button";
import { formatReleaseDate } from "../../lib/release-date";
import { canInstall, downloadPercent, installUpdate } from "../../lib/update";
import { useAppStore } from "../../stores/app-store";
import { useUpdateStore } from "../../stores/update-store";

async function openChangelog(): Promise<void> {
  try {
    const base = (await websiteUrl()).replace(/\/+$/, "");
    if (base) await openUrl(`${base}/versions`);
  } catch {
    // Nothing to tell: the changelog is a convenience.
  }
}

/** Offers the update over the whole frame; installs only while the tunnel is down. */
export function UpdateDialog() {
  const { t } = useTranslation();
  const available = useUpdateStore((s) => s.available);
  const install = useUpdateStore((s) => s.install);
  const dismiss = useUpdateStore((s) => s.dismiss);
  const tunnelStatus = useAppStore((s) => s.tunnel.status);
  if (!available) return null;

  const busy = install.kind === "downloading" || install.kind === "installing";
  const tunnelDown = tunnelStatus === "disconnected";
  const allowed = canInstall(tunnelStatus, install);
  const pct = install.kind === "downloading" ? downloadPercent(install.downloaded, install.total) : null;

  return (
    <div
      role="dialog"
      aria-modal="true"
      aria-labelledby="update-title"
      className="absolute inset-0 z-50 flex items-center justify-center bg-background/80 backdrop-blur-[8px]"
    >
      <div className="themed-card mx-4 flex w-full max-w-sm flex-col gap-3 rounded-[var(--radius)] border p-5 shadow-lg">
        <h2 id="update-title" className="themed-heading text-base font-semibold tracking-wider">
          {t("update.title")}
        </h2>
        <p className="text-sm">
          <Trans
            i18nKey="update.released"
            values={{ tag: available.tag, date: formatReleaseDate(available.date) }}
            components={[<span key="tag" className="font-mono" />]}
          />
        </p>
        {available.rolledBack && (
          <p className="text-xs text-destructive">{t("update.rolledBack", { reason: available.rolledBack })}</p>
        )}
        {!tunnelDown && install.kind === "idle" && (
          <p className="text-xs text-destructive">{t("update.disconnectFirst")}</p>
        )}
        {install.kind === "downloading" && (
          <div className="flex flex-col gap-1">
            <div className="h-1.5 overflow-hidden rounded-full bg-muted" role="progressbar"
              aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct ?? undefined}>
              <div
                className="h-full rounded-full bg-primary transition-[width]"
                style={{ width: pct === null ? "20%" : `${pct}%` }}
              />
            </div>
            <p className="text-xs text-muted-foreground">
              {pct === null ? `${t("update.downloading")}…` : t("update.downloadingPct", { pct })}
            </p>
          </div>
        )}
        {install.kind === "installing" && <p className="text-xs text-muted-foreground">{t("update.installing")}</p>}
        {install.kind === "error" && (
          <p className="text-xs text-destructive" title={install.message}>
            {t("update.failed", { message: install.message })}
          </p>
        )}
        <div className="flex items-center justify-between gap-2">
          <Button variant="link" size="sm" className="px-0" disabled={busy} onClick={() => void openChangelog()}>
            {t("update.viewChangelog")}
          </Button>
          <div className="flex items-center gap-2">
            <Button variant="ghost" size="sm" disabled={busy} onClick={dismiss}>
              {t("update.later")}
            </Button>
            <Button
              size="sm"
              disabled={!allowed}
              onClick={() => void installUpdate(available)}
            >
              {install.kind === "error" ? t("update.retry") : t("update.now")}
            </Button>
          </div>
        </div>
      </div>
    </div>
  );
}
