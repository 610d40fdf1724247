import { createContext, useContext, type ComponentProps } from "react";
import { cn } from "../../lib/cn";

type Size = "default" | "sm";
const SizeContext = createContext<Size>("default");

export function Card({ className, size = "default", ...props }: ComponentProps<"div"> & { size?: Size }) {
  return (
    <SizeContext.Provider value={size}>
      <div
        data-slot="card"
        data-size={size}
        className={cn(
          "flex flex-col overflow-hidden rounded-xl bg-card text-sm text-card-foreground ring-1 ring-foreground/10",
          size === "sm" ? "gap-4 py-3" : "gap-4 py-4",
          className,
        )}
        {...props}
      />
    </SizeContext.Provider>
  );
}

export function CardHeader({ className, ...props }: ComponentProps<"div">) {
  const size = useContext(SizeContext);
  return (
    <div
      data-slot="card-header"
      className={cn("grid gap-1", size === "sm" ? "px-3" : "px-4", className)}
      {...props}
    />
  );
}

export function CardTitle({ className, ...props }: ComponentProps<"div">) {
  const size = useContext(SizeContext);
  return (
    <div
      data-slot="card-title"
      className={cn("font-sans leading-snug font-medium", size === "sm" ? "text-sm" : "text-base", className)}
      {...props}
    />
  );
}

export function CardDescription({ className, ...props }: ComponentProps<"div">) {
  return <div data-slot="card-description" className={cn("text-sm text-muted-foreground", className)} {...props} />;
}

export function CardContent({ className, ...props }: ComponentProps<"div">) {
  const size = useContext(SizeContext);
  return <div data-slot="card-content" className={cn(size === "sm" ? "px-3" : "px-4", className)} {...props} />;
}
