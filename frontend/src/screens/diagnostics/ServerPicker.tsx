import { Check, ChevronDown } from "lucide-react";
import { useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import type { ServerWithPeer } from "../../api/types";
import { cn } from "../../lib/cn";

type Server = ServerWithPeer["server"];

const place = (s: Server) => `${s.city}, ${s.country}`;

export function ServerPicker({
  servers,
  chosen,
  onChoose,
  disabled,
}: {
  servers: Server[];
  chosen: Server | null;
  onChoose: (slug: string) => void;
  disabled: boolean;
}) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const shown = open && !disabled;

  const choose = (slug: string) => {
    onChoose(slug);
    setOpen(false);
    button.current?.focus();
  };
  // Arrow keys move between the options, Enter or Space chooses the one in focus.
  const onListKey = (e: ReactKeyboardEvent<HTMLUListElement>) => {
    const options = [...(list.current?.querySelectorAll<HTMLElement>('[role="option"]') ?? [])];
    const at = options.indexOf(document.activeElement as HTMLElement);
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const next = e.key === "ArrowDown" ? Math.min(options.length - 1, at + 1) : Math.max(0, at - 1);
      options[next]?.focus();
    } else if ((e.key === "Enter" || e.key === " ") && at >= 0) {
      e.preventDefault();
      choose(servers[at].slug);
    }
  };

  useEffect(() => {
    if (!shown) return;
    const onPress = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      setOpen(false);
      button.current?.focus();
    };
    const selected = list.current?.querySelector<HTMLElement>('[aria-selected="true"]');
    (selected ?? list.current?.querySelector<HTMLElement>('[role="option"]'))?.focus();
    document.addEventListener("mousedown", onPress);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onPress);
      document.removeEventListener("keydown", onKey);
    };
  }, [shown]);

  return (
    <div ref={box} className="relative min-w-0 flex-1">
      <button
        ref={button}
        id="diag-server"
        type="button"
        aria-haspopup="listbox"
        aria-expanded={shown}
        disabled={disabled}
        onClick={() => setOpen((o) => !o)}
        className={cn(
          "flex w-full items-center gap-2 rounded-[var(--radius)] border bg-card px-3 py-2 text-left transition-colors",
          shown ? "border-primary/60" : "hover:border-primary/40",
          "disabled:cursor-not-allowed disabled:opacity-60 disabled:hover:border-border",
        )}
      >
        <span className="truncate text-xs font-medium">{chosen?.slug ?? "—"}</span>
        <span className="ml-auto truncate text-[11px] text-muted-foreground">{chosen ? place(chosen) : ""}</span>
        <ChevronDown
          aria-hidden="true"
          className={cn("size-4 text-muted-foreground transition-transform", shown && "rotate-180")}
        />
      </button>
      {shown && (
        <ul
          ref={list}
          role="listbox"
          onKeyDown={onListKey}
          aria-labelledby="diag-server"
          className="absolute top-full right-0 left-0 z-20 mt-1 overflow-hidden rounded-[var(--radius)] border bg-popover text-popover-foreground shadow-lg"
        >
          {servers.map((s) => {
            const selected = chosen?.slug === s.slug;
            return (
              <li
                key={s.id}
                role="option"
                aria-selected={selected}
                tabIndex={-1}
                onClick={() => choose(s.slug)}
                className={cn(
                  "flex cursor-pointer items-center gap-2 px-3 py-2 outline-none focus-visible:bg-muted",
                  selected ? "bg-primary/10" : "hover:bg-muted",
                )}
              >
                <div className="min-w-0 flex-1">
                  <div className={cn("truncate text-xs font-medium", selected && "text-primary")}>{s.slug}</div>
                  <div className="truncate text-[11px] text-muted-foreground">{place(s)}</div>
                </div>
                {selected && <Check aria-hidden="true" className="size-4 text-primary" />}
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
