import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { detectInstalledGames } from "../../api/commands";
import type { DetectedGame } from "../../api/types";
import { Spinner } from "../../components/ui/spinner";
import { useDevice } from "../../hooks/useDevice";
import { errorText } from "../../lib/errors";

export const MIN_DETECTING_MS = 1000;

type Phase = { kind: "hidden" } | { kind: "detecting" } | { kind: "done"; games: DetectedGame[] } | { kind: "closed" };

/**
 * Once per user: scans for installed games and shows what it found, until Continue. It comes
 * after the language gate in the frame, so it paints above it and a new user meets the gate
 * once Continue closes it.
 */
export function GameDetectionOnboarding() {
  const { t } = useTranslation();
  const { needsGameDetection, markGameDetectionDone } = useDevice();
  const [phase, setPhase] = useState<Phase>({ kind: "hidden" });
  const [saving, setSaving] = useState(false);

  // Once started, the overlay runs to its end even if the stored flag changes meanwhile.
  const started = useRef(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    if (!needsGameDetection || started.current) return;
    started.current = true;
    setPhase({ kind: "detecting" });
    void (async () => {
      const begun = Date.now();
      let games: DetectedGame[] = [];
      try {
        games = await detectInstalledGames();
      } catch (e) {
        console.error(`[game-detection] scan failed: ${errorText(e)}`);
      }
      const rest = MIN_DETECTING_MS - (Date.now() - begun);
      if (rest > 0) await new Promise((r) => setTimeout(r, rest));
      if (mounted.current) setPhase({ kind: "done", games });
    })();
  }, [needsGameDetection]);

  if (phase.kind === "hidden" || phase.kind === "closed") return null;

  const onContinue = async () => {
    setSaving(true);
    try {
      await markGameDetectionDone();
      setPhase({ kind: "closed" });
    } catch {
      // Not stored: the overlay stays so Continue can be pressed again.
    } finally {
      setSaving(false);
    }
  };

  return (
    <div
      data-overlay="game-detection"
      className="absolute inset-0 z-50 flex flex-col items-center justify-center gap-6 bg-background px-8 text-center"
    >
      {phase.kind === "detecting" ? (
        <>
          <Spinner className="size-8 text-primary" />
          <p className="text-lg font-medium">{t("gameDetection.detecting")}</p>
          <p className="text-xs text-muted-foreground">{t("gameDetection.detectingSub")}</p>
        </>
      ) : (
        <>
          {phase.games.length > 0 ? (
            <>
              <p className="text-lg font-semibold">{t("gameDetection.foundTitle")}</p>
              <div className="flex w-full max-w-64 flex-col gap-2">
                {phase.games.map((g) => (
                  <div
                    key={g.id}
                    className="flex items-center justify-between rounded-[var(--radius)] bg-muted/40 px-3 py-2 text-left"
                  >
                    <span className="text-sm font-medium">{g.name}</span>
                    <span className="text-primary">✓</span>
                  </div>
                ))}
              </div>
            </>
          ) : (
            <>
              <p className="text-lg font-semibold">{t("gameDetection.noneTitle")}</p>
              <p className="text-xs text-muted-foreground">{t("gameDetection.noneSub")}</p>
            </>
          )}
          <button
            type="button"
            disabled={saving}
            onClick={() => void onContinue()}
            className="rounded-lg bg-primary px-6 py-2.5 text-sm font-medium text-primary-foreground"
          >
            {t("gameDetection.continue")}
          </button>
        </>
      )}
    </div>
  );
}
