import { useAppStore } from "../../stores/app-store";
import { cn } from "../../lib/cn";

export function Toast() {
  const toast = useAppStore((s) => s.toast);
  const clearToast = useAppStore((s) => s.clearToast);
  if (!toast) return null;
  return (
    <div
      role={toast.type === "error" ? "alert" : "status"}
      data-toast-type={toast.type}
      onClick={clearToast}
      className={cn(
        "absolute top-12 right-4 left-4 z-50 animate-toast-in cursor-pointer rounded-lg px-4 py-2.5 text-sm font-medium text-white shadow-lg",
        toast.type === "error" ? "bg-destructive/90" : "bg-success/90",
      )}
    >
      {toast.message}
    </div>
  );
}
