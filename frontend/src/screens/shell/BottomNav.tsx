import { Link, useLocation } from "react-router";
import { useTranslation } from "react-i18next";
import { cn } from "../../lib/cn";

export const NAV_ITEMS = [
  { to: "/", key: "nav.dashboard" },
  { to: "/apps", key: "nav.apps" },
  { to: "/diagnostics", key: "nav.diagnostics" },
  { to: "/settings", key: "nav.settings" },
  { to: "/account", key: "nav.account" },
] as const;

/** Both sides compared lower-cased; "/" is active only on itself. */
export function isNavActive(path: string, target: string): boolean {
  const p = path.toLowerCase();
  const t = target.toLowerCase();
  if (p === t) return true;
  return t !== "/" && p.startsWith(`${t}/`);
}

export function BottomNav() {
  const { t } = useTranslation();
  const { pathname } = useLocation();
  return (
    <nav className="relative z-10 flex shrink-0 border-t">
      {NAV_ITEMS.map((item) => {
        const active = isNavActive(pathname, item.to);
        return (
          <Link
            key={item.to}
            to={item.to}
            aria-current={active ? "page" : undefined}
            className={cn(
              "nav-link flex-1 py-2.5 text-center text-xs font-medium tracking-wide transition-colors",
              active ? "nav-link-active text-primary" : "text-muted-foreground hover:text-foreground",
            )}
          >
            {t(item.key)}
          </Link>
        );
      })}
    </nav>
  );
}
