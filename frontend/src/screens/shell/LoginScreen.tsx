import { useTranslation } from "react-i18next";
import { Button } from "../../components/ui/button";
import { useBrowserSignIn } from "../../hooks/useBrowserSignIn";
import { BrandMark } from "./BrandMark";
import { LocaleSwitch } from "./LocaleSwitch";

export function LoginScreen() {
  const { t } = useTranslation();
  const { status, error, startSignIn } = useBrowserSignIn();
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
      </div>
    </div>
  );
}
