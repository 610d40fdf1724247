import { useTranslation } from "react-i18next";
import { currentWindow } from "../../api/plugins";
import { BrandMark } from "./BrandMark";

export function TitleBar() {
  const { t } = useTranslation();
  return (
    <div
      data-drag-region
      className="relative z-10 flex h-10 shrink-0 items-center justify-between border-b px-4 select-none"
    >
      <div data-drag-region className="pointer-events-none flex items-center gap-2">
        <BrandMark size={16} />
        <span className="font-brand text-sm font-semibold tracking-[-0.02em] text-foreground">
          Pelnira
        </span>
      </div>
      <div className="flex items-center gap-2">
        <button
          type="button"
          aria-label={t("titleBar.minimize")}
          title={t("titleBar.minimize")}
          onClick={() => void currentWindow.minimize().catch(() => {})}
          className="flex size-6 items-center justify-center rounded-md text-muted-foreground transition-colors hover:bg-glow hover:text-foreground"
        >
          –
        </button>
        <button
          type="button"
          aria-label={t("titleBar.close")}
          title={t("titleBar.close")}
          onClick={() => void currentWindow.close().catch(() => {})}
          className="flex size-6 items-center justify-center rounded-md text-muted-foreground transition-colors hover:bg-destructive/80"
        >
          ✕
        </button>
      </div>
    </div>
  );
}
