import { act, render } from "@testing-library/react";
import { useNavigate, MemoryRouter } from "react-router";
import { describe, expect, it } from "vitest";
import { installCrashReporting } from "../src/lib/crash-report";
import { NavigationBreadcrumbs } from "../src/screens/shell/NavigationBreadcrumbs";

function fakeBridge() {
  const envelopes: string[] = [];
  const breadcrumbs: Record<string, unknown>[] = [];
  return {
    envelopes,
    breadcrumbs,
    bridge: {
      envelope: async (e: string) => void envelopes.push(e),
      breadcrumb: async (b: Record<string, unknown>) => void breadcrumbs.push(b),
    },
  };
}

const lines = (envelope: string) => envelope.trimEnd().split("\n").map((l) => JSON.parse(l));

describe("the page's crash reports", () => {
  it("sends uncaught errors and unhandled rejections as envelopes, with the navigations before them", () => {
    const { envelopes, breadcrumbs, bridge } = fakeBridge();
    // A target of its own: the test runner reports errors that reach the window itself.
    const page = new EventTarget() as unknown as Window;
    const reporting = installCrashReporting(page, bridge);
    reporting.navigated("/", "/apps");

    const origin = window.location.origin;
    const error = new TypeError("x is undefined");
    error.stack = `TypeError: x is undefined\n    at load (${origin}/assets/index.js:10:5)\n    at ${origin}/assets/index.js:20:7`;
    page.dispatchEvent(new ErrorEvent("error", { error, message: error.message }));
    page.dispatchEvent(new ErrorEvent("error", { error, message: error.message })); // the same again: once
    const rejection = Object.assign(new Event("unhandledrejection"), { reason: "Command nope not found" });
    page.dispatchEvent(rejection);
    reporting.stop();
    page.dispatchEvent(new ErrorEvent("error", { error: new Error("after"), message: "after" }));

    expect(envelopes).toHaveLength(2);
    const [header, item, event] = lines(envelopes[0]);
    expect(item).toEqual({ type: "event" });
    expect(header.event_id).toBe(event.event_id);
    expect(event).toMatchObject({ platform: "javascript", level: "error", release: "pelnira-app@0.23.0" });
    expect(event.exception.values).toEqual([
      {
        type: "TypeError",
        value: "x is undefined",
        mechanism: { type: "onerror", handled: false },
        stacktrace: {
          frames: [
            { filename: `${origin}/assets/index.js`, lineno: 20, colno: 7, in_app: true },
            { function: "load", filename: `${origin}/assets/index.js`, lineno: 10, colno: 5, in_app: true },
          ],
        },
      },
    ]);
    expect(event.breadcrumbs.values).toMatchObject([{ category: "navigation", data: { from: "/", to: "/apps" } }]);
    expect(lines(envelopes[1])[2].exception.values).toEqual([
      { type: "UnhandledRejection", value: "Command nope not found", mechanism: { type: "onunhandledrejection", handled: false } },
    ]);
    expect(breadcrumbs).toMatchObject([{ type: "navigation", category: "navigation", data: { from: "/", to: "/apps" } }]);
  });

  it("records each change of the page's path", async () => {
    const seen: [string, string][] = [];
    let go: (to: string) => void = () => {};
    function Navigator() {
      const navigate = useNavigate();
      go = (to) => void navigate(to);
      return null;
    }
    render(
      <MemoryRouter initialEntries={["/"]}>
        <NavigationBreadcrumbs navigated={(from, to) => seen.push([from, to])} />
        <Navigator />
      </MemoryRouter>,
    );
    expect(seen).toEqual([]);
    await act(async () => go("/apps"));
    await act(async () => go("/apps"));
    await act(async () => go("/settings"));
    expect(seen).toEqual([
      ["/", "/apps"],
      ["/apps", "/settings"],
    ]);
  });
});
