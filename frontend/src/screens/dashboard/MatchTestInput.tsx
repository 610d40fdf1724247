import { useEffect, useRef, useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { parseConnectString } from "../../api/commands";
import { Button } from "../../components/ui/button";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "../../components/ui/card";
import { Input } from "../../components/ui/input";
import { Spinner } from "../../components/ui/spinner";
import { errorText } from "../../lib/errors";
import { startMatchTest } from "../../lib/match-test";
import { useAppStore } from "../../stores/app-store";
import { useMatchTestStore } from "../../stores/match-test-store";
import { ConfirmPanel } from "./ConfirmPanel";

const tunnelUp = (status: string) => status === "connected" || status === "connecting";

/** The card where the user pastes a game's connect line and starts a match test. */
export function MatchTestInput() {
  const { t } = useTranslation();
  const [text, setText] = useState("");
  const [parseError, setParseError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  // One submit at a time: the second click of a double click must not start a second test.
  const submitting = useRef(false);
  const [busy, setBusy] = useState(false);
  const test = useMatchTestStore((s) => s.state);
  const up = useAppStore((s) => tunnelUp(s.tunnel.status));

  useEffect(() => {
    if (!up) setConfirming(false);
  }, [up]);

  const parseAndStart = async () => {
    setParseError(null);
    let target;
    try {
      target = await parseConnectString(text);
    } catch (err) {
      setParseError(errorText(err));
      return;
    }
    const wasUp = tunnelUp(useAppStore.getState().tunnel.status);
    if (wasUp && !confirming) {
      setConfirming(true);
      return;
    }
    setConfirming(false);
    await startMatchTest(target, wasUp);
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (submitting.current) return;
    submitting.current = true;
    setBusy(true);
    try {
      await parseAndStart();
    } finally {
      submitting.current = false;
      setBusy(false);
    }
  };

  const testing = test.kind === "testing";
  const message = parseError ?? (test.kind === "error" ? test.message : null);

  return (
    <Card size="sm" data-testid="match-input">
      <CardHeader>
        <CardTitle>{t("tunnel.input.title")}</CardTitle>
        <CardDescription className="text-xs">
          {t("tunnel.input.descriptionPrefix")}
          <code className="font-mono">{t("tunnel.input.descriptionCode")}</code>
          {t("tunnel.input.descriptionSuffix")}
        </CardDescription>
      </CardHeader>
      <CardContent>
        <form className="flex flex-col gap-2" onSubmit={(e) => void submit(e)}>
          <Input
            value={text}
            onChange={(e) => setText(e.target.value)}
            placeholder={t("tunnel.input.placeholder")}
            disabled={testing}
            aria-invalid={message !== null}
            spellCheck={false}
            autoComplete="off"
          />
          {message !== null && (
            <p role="alert" className="text-xs text-destructive">
              {message}
            </p>
          )}
          {confirming && (
            <ConfirmPanel
              message={t("tunnel.input.confirmDisconnect")}
              confirmLabel={t("tunnel.input.confirmYes")}
              confirmType="submit"
              onCancel={() => setConfirming(false)}
            />
          )}
          {testing ? (
            <div className="flex items-center gap-2 text-xs text-muted-foreground">
              <Spinner />
              {t("tunnel.input.measuring")}
            </div>
          ) : (
            !confirming && (
              <div className="flex gap-2">
                <Button type="submit" className="flex-1" disabled={busy || text.trim() === ""}>
                  {t("tunnel.input.submit")}
                </Button>
                {test.kind === "error" && (
                  <Button type="button" variant="ghost" onClick={() => useMatchTestStore.getState().reset()}>
                    {t("tunnel.input.clear")}
                  </Button>
                )}
              </div>
            )
          )}
        </form>
      </CardContent>
    </Card>
  );
}
