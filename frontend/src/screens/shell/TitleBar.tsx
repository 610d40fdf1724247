import { useTranslation } from "react-i18next";
import { currentWindow } from "../../api/plugins";
import { BrandMark } from "./BrandMark";

function WindowButton(props: { label: string; hover: string; onClick: () => Promise<unknown>; children: string }) {
  return (
    <button
      type="button"
      aria-label={props.label}
      title={props.label}
      // Window requests report nothing to the user.
      onClick={() => void props.onClick().catch(() => {})}
      className={`flex size-6 items-center justify-center rounded-md text-muted-foreground transition-colors ${props.hover}`}
    >
      {props.children}
    </button>
  );
}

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
        <WindowButton label={t("titleBar.minimize")} onClick={currentWindow.minimize} hover="hover:bg-glow hover:text-foreground">
          –
        </WindowButton>
        <WindowButton label={t("titleBar.close")} onClick={currentWindow.close} hover="hover:bg-destructive/80">
          ✕
        </WindowButton>
      </div>
    </div>
  );
}
