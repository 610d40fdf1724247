import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../../components/ui/button";
import { useAppStore } from "../../stores/app-store";
import { useMatchTestStore } from "../../stores/match-test-store";
import { ManualServerList } from "./ManualServerList";
import { MatchTestOverlay } from "./MatchTestOverlay";
import { MatchTestInput } from "./MatchTestInput";
import { TunnelStatusCard } from "./TunnelStatusCard";

export function DashboardScreen() {
  const { t } = useTranslation();
  const connected = useAppStore((s) => s.tunnel.status === "connected");
  const testKind = useMatchTestStore((s) => s.state.kind);
  const [compose, setCompose] = useState(false);

  useEffect(() => {
    if (testKind === "testing" || testKind === "result_shown") setCompose(false);
  }, [testKind]);

  return (
    <div data-screen="dashboard" className="relative min-h-full">
      <div className="flex flex-col gap-4 p-4">
        <TunnelStatusCard />
        {connected ? (
          <Button variant="outline" className="w-full" onClick={() => setCompose(true)}>
            {t("home.testAnother")}
          </Button>
        ) : (
          <>
            <MatchTestInput />
            <ManualServerList />
          </>
        )}
      </div>
      <MatchTestOverlay compose={compose} onClose={() => setCompose(false)} />
    </div>
  );
}
