import { useTranslation } from "react-i18next";

/** Stands where a screen that is not built yet goes: its name, nothing more. */
export function Placeholder({ screen, titleKey }: { screen: string; titleKey: string }) {
  const { t } = useTranslation();
  return (
    <div data-screen={screen} className="p-4">
      <h1 className="themed-heading text-lg font-semibold tracking-wider">{t(titleKey)}</h1>
    </div>
  );
}

export const DiagnosticsScreen = () => <Placeholder screen="diagnostics" titleKey="diagnostics.title" />;
