import { X } from "lucide-react";
import { useTranslation } from "react-i18next";
import { Button } from "../../components/ui/button";
import { useMatchTestStore } from "../../stores/match-test-store";
import { MatchResults } from "./MatchResults";
import { MatchTestInput } from "./MatchTestInput";

export function MatchTestOverlay({ compose, onClose }: { compose: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const state = useMatchTestStore((s) => s.state);
  const running = state.kind === "testing" || state.kind === "result_shown";
  if (!running && !compose) return null;

  const close = () => {
    const kind = useMatchTestStore.getState().state.kind;
    if (kind === "testing" || kind === "result_shown" || kind === "error") useMatchTestStore.getState().reset();
    onClose();
  };
  const closeButton = (
    <button
      type="button"
      aria-label={t("common.cancel")}
      onClick={close}
      className="rounded-md p-1 text-muted-foreground hover:text-foreground"
    >
      <X className="size-4" aria-hidden />
    </button>
  );

  return (
    <div
      data-testid="match-overlay"
      className="absolute inset-0 z-20 flex items-center justify-center bg-background/70 p-3 backdrop-blur-[8px]"
    >
      {running ? (
        <div className="flex max-h-full w-full flex-col gap-3 overflow-y-auto rounded-[calc(var(--radius)*1.4)] border bg-card p-3 shadow-lg">
          <div className="flex items-center justify-between">
            <h2 className="text-sm font-semibold">
              {state.kind === "testing" ? t("home.overlay.testingTitle") : t("home.overlay.testResultsTitle")}
            </h2>
            {closeButton}
          </div>
          <MatchResults />
          {state.kind === "result_shown" && (
            <Button variant="ghost" onClick={close}>
              {t("home.overlay.discard")}
            </Button>
          )}
        </div>
      ) : (
        <div className="relative w-full">
          <MatchTestInput />
          <div className="absolute top-2 right-2">{closeButton}</div>
        </div>
      )}
    </div>
  );
}
