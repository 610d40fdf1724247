import { useTranslation } from "react-i18next";
import { signOut } from "../../api/commands";
import { Button } from "../../components/ui/button";
import { useAuthState } from "../../hooks/useAuthState";

export function AccountScreen() {
  const { t } = useTranslation();
  const auth = useAuthState();
  if (auth.status === "loading") return null;
  const user = auth.status === "signed_in" ? auth.user : null;

  const onSignOut = () => {
    // The login screen follows the back end's signed-out state; a failure leaves the page as it
    // is (caught only so that it is not taken for a crash of the page).
    signOut().catch(() => {});
  };

  return (
    <div data-screen="account" className="flex flex-col gap-4 p-4">
      <h1 className="themed-heading text-lg font-semibold tracking-wider">{t("account.title")}</h1>
      <section className="themed-card flex flex-col gap-3 p-4">
        <div className="flex items-center justify-between gap-3">
          <span className="text-sm text-muted-foreground">{t("account.email")}</span>
          <span className="text-sm">{user?.email || "--"}</span>
        </div>
        <div className="flex items-center justify-between gap-3">
          <span className="text-sm text-muted-foreground">{t("account.userId")}</span>
          <span className="max-w-[60%] truncate font-mono text-xs text-muted-foreground" title={user?.id}>
            {user?.id || "--"}
          </span>
        </div>
      </section>
      <Button variant="destructive" className="w-full" onClick={onSignOut}>
        {t("account.signOut")}
      </Button>
    </div>
  );
}
