import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../../components/ui/button";
import { useBrowserSignIn } from "../../hooks/useBrowserSignIn";
import { errorMessage } from "../../lib/errors";
import { BrandMark } from "./BrandMark";
import { LocaleSwitch } from "./LocaleSwitch";

const COPIED_MS = 1500;

/** The sign-in address to open by hand, with Copy: no browser could be opened from here. */
function AddressToOpen({ address }: { address: string }) {
  const { t } = useTranslation();
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copied]);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(address);
      setCopied(true);
    } catch (e) {
      // The address itself stays out of the log: it carries the sign-in state.
      console.warn(`[browser-auth] copy failed: ${errorMessage(e)}`);
    }
  };
  return (
    <div className="mt-3 flex w-full max-w-[280px] flex-col gap-2 text-xs">
      <p className="text-center text-muted-foreground">{t("login.openElsewhere")}</p>
      <div className="flex items-start gap-2">
        <code
          data-testid="sign-in-address"
          className="min-w-0 flex-1 rounded-[var(--radius)] border bg-muted/40 px-2 py-1.5 font-mono text-[10px] break-all select-all"
        >
          {address}
        </code>
        <Button size="sm" variant="outline" onClick={() => void copy()}>
          {copied ? t("login.copiedAddress") : t("login.copyAddress")}
        </Button>
      </div>
    </div>
  );
}

export function LoginScreen() {
  const { t } = useTranslation();
  const { status, error, address, startSignIn, cancel } = useBrowserSignIn();
  const awaiting = status === "awaiting_browser";
  return (
    <div className="relative h-full">
      <div className="absolute top-4 right-4 z-10">
        <LocaleSwitch />
      </div>
      <div className="flex h-full flex-col items-center justify-center p-6">
        <div className="mb-6 flex flex-col items-center gap-1">
          <div className="flex items-center gap-2">
            <BrandMark size={20} />
            <span className="font-brand text-lg font-semibold tracking-[-0.02em]">Pelnira</span>
          </div>
          <p className="text-xs text-muted-foreground">{t("login.tagline")}</p>
        </div>
        <Button className="w-full max-w-[280px]" disabled={awaiting} onClick={() => void startSignIn()}>
          {awaiting ? t("login.awaitingBrowser") : t("login.signInButton")}
        </Button>
        {awaiting && (
          <p className="mt-4 max-w-[280px] text-center text-xs text-muted-foreground">
            {t("login.browserHint")}
          </p>
        )}
        {error && (
          <p role="alert" className="mt-4 max-w-[280px] text-center text-xs text-destructive">
            {error}
          </p>
        )}
        {awaiting && address && <AddressToOpen address={address} />}
        {awaiting && (
          <Button className="mt-4" size="sm" variant="ghost" onClick={cancel}>
            {t("common.cancel")}
          </Button>
        )}
      </div>
    </div>
  );
}
