// The look of a few texts as the page's own stylesheet makes it: each element's classes are
// built with the page's Tailwind setup and the value they set for a property is read back.
import fs from "node:fs";
import path from "node:path";
import { screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { compile } from "tailwindcss";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { handlers } from "./fake-bridge";

vi.mock("../src/api/bridge", () => import("./fake-bridge"));

const { renderAt, resetPageState, signedInBackend } = await import("./page-fixture");

const root = path.resolve(import.meta.dirname, "..");

async function pageStylesheet() {
  const css = fs.readFileSync(path.join(root, "src/styles/index.css"), "utf8");
  return compile(css, {
    base: path.join(root, "src/styles"),
    loadStylesheet: async (id: string, base: string) => {
      const file = id === "tailwindcss" ? path.join(root, "node_modules/tailwindcss/index.css") : path.resolve(base, id);
      return { path: file, base: path.dirname(file), content: fs.readFileSync(file, "utf8") };
    },
  });
}
const sheet = await pageStylesheet();

/** What the element's classes set `property` to, custom properties of the theme resolved. */
function styled(el: Element, property: string): string[] {
  const values: string[] = [];
  for (const cls of el.classList) {
    const css = sheet.build([cls]);
    // The theme's values the utility uses, as the built stylesheet declares them on the root.
    const theme = new Map([...css.matchAll(/(--[\w-]+):\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()] as const));
    // Only the utility's own rule: a plain declaration, not a fallback inside @supports.
    const rule = new RegExp(`^  \\.${CSS.escape(cls).replace(/[.*+?^${}()|[\]\\]/g, "\\$&")} \\{([^}]*)\\}`, "m").exec(css);
    const decl = rule && new RegExp(`(?:^|[;\\s])${property}:\\s*([^;]+);`).exec(rule[1]);
    if (!decl) continue;
    values.push(decl[1].trim().replace(/var\((--[\w-]+)\)/g, (_, name) => theme.get(name) ?? name));
  }
  return values;
}

const RED = "oklch(70.4% 0.191 22.216)";
const WIDE = "0.025em";

beforeEach(() => {
  resetPageState();
  signedInBackend();
  handlers.set("telemetry_beat", () => null);
  handlers.set("ping_server_nodes", () => [["srv-ist-1", 12]]);
  handlers.set("detect_installed_games", () => []);
});

describe("colours and letter spacing", () => {
  it("the server list's error is in the page's red", async () => {
    handlers.set("sync_servers", () => Promise.reject("The service is unreachable"));
    renderAt("/");
    await userEvent.click(await screen.findByRole("button", { name: /or choose your own server/ }));
    const text = await screen.findByText("The service is unreachable");
    expect(styled(text, "color")).toEqual([RED]);
  });

  it("the status card's labels are wide-spaced capitals", async () => {
    handlers.set("get_tunnel_status", () => ({ status: "connected", serverId: "srv-ist-1", connectedSince: Date.now() }));
    renderAt("/");
    const label = await screen.findByText("Your ping to ist-1");
    expect(styled(label, "letter-spacing")).toEqual([WIDE]);
    expect(styled(label, "text-transform")).toEqual(["uppercase"]);
  });

  it("the coming-soon badge is wide-spaced capitals", async () => {
    const soon = { id: "valorant", name: "VALORANT", exeName: null, status: "coming-soon", enabled: false };
    handlers.set("get_user_apps", () => [soon]);
    handlers.set("get_master_apps", () => [{ ...soon, added: true }]);
    renderAt("/apps");
    const badge = await screen.findByText("Coming soon");
    expect(styled(badge, "letter-spacing")).toEqual([WIDE]);
    expect(styled(badge, "text-transform")).toEqual(["uppercase"]);
    await waitFor(() => expect(screen.getByText("VALORANT")).toBeInTheDocument());
  });
});
