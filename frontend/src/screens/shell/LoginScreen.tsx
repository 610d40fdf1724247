import { useTranslation } from "react-i18next";
import { Button } from "../../components/ui/button";
import { useBrowserSignIn } from "../../hooks/useBrowserSignIn";
import { useCopyText } from "../../hooks/useCopyText";
import { BrandMark } from "./BrandMark";
import { LocaleSwitch } from "./LocaleSwitch";

/** The sign-in address to open by hand, with Copy: no browser could be opened from here. */
function AddressToOpen({ address }: { address: string }) {
  const { t } = useTranslation();
  // A failed copy logs only the clipboard's error, never the address: it carries the sign-in state.
  const { copied, copy } = useCopyText("browser-auth");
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
        <Button size="sm" variant="outline" onClick={() => void copy(address)}>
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
