import { TriangleAlert } from "lucide-react";
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../../components/ui/button";

export function ConfirmPanel({
  message,
  confirmLabel,
  onConfirm,
  onCancel,
  confirmType = "button",
}: {
  message: ReactNode;
  confirmLabel: string;
  onConfirm?: () => void;
  onCancel: () => void;
  confirmType?: "button" | "submit";
}) {
  const { t } = useTranslation();
  return (
    <div role="alert" className="flex gap-2 rounded-md border border-amber/30 bg-amber/5 px-3 py-2">
      <TriangleAlert className="size-4 shrink-0 text-amber" aria-hidden />
      <div className="flex flex-col gap-2">
        <p className="text-xs text-amber">{message}</p>
        <div className="flex gap-2">
          <Button type={confirmType} size="sm" variant="destructive" onClick={onConfirm}>
            {confirmLabel}
          </Button>
          <Button type="button" size="sm" variant="ghost" onClick={onCancel}>
            {t("common.cancel")}
          </Button>
        </div>
      </div>
    </div>
  );
}
