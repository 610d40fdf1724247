import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { calls, deferred, handlers, resetFakeBridge } from "./fake-bridge";
import type { ThemeId } from "../src/stores/app-store";

vi.mock("../src/api/bridge", () => import("./fake-bridge"));
const toBlob = vi.fn<(node: HTMLElement, options?: object) => Promise<Blob | null>>();
vi.mock("html-to-image", () => ({ toBlob: (node: HTMLElement, options?: object) => toBlob(node, options) }));

const share = await import("../src/lib/share");
const { ShareCard } = await import("../src/screens/dashboard/share/ShareCard");
const { cardFontCss, renderSharePng } = await import("../src/lib/share-image");
const { ShareMenu, SHARE_FEEDBACK_MS } = await import("../src/screens/dashboard/share/ShareMenu");
const { Toast } = await import("../src/screens/shell/Toast");
const { useAppStore } = await import("../src/stores/app-store");
const { resetWebsiteHostForTests } = await import("../src/hooks/useWebsiteHost");
const i18n = (await import("../src/i18n")).default;

const readText = (blob: Blob) =>
  new Promise<string>((resolve) => {
    const r = new FileReader();
    r.onload = () => resolve(r.result as string);
    r.readAsText(blob);
  });

type Summary = import("../src/lib/share").ShareSummary;
const { shareText, shareEmbed, formatShareTimestamp } = share;

const summary = (directMs: number, tunnelMs: number, deltaMs: number, pctFaster: number | null, nodeCity: string): Summary => ({
  directMs,
  tunnelMs,
  deltaMs,
  pctFaster,
  nodeCity,
  targetIp: "203.0.113.7",
  isFaster: deltaMs > 0,
});
const faster = summary(30, 27.5, 2.5, 8, "ist-1 · Istanbul");
const slower = summary(30, 35, -5, 17, "fra-1 · Frankfurt");
// A difference under 0.05 ms rounds to none.
const same = summary(30, 29.96, 0, 0, "sof-1 · Sofia");
// A direct figure of 0: no percentage of nothing.
const noDirectTime = summary(0, 4.2, -4.2, null, "ist-1 · Istanbul");

describe("share texts", () => {
  const host = "pelnira.gg";
  it.each<[string, Summary, string, string]>([
    ["faster", faster, "−2.5 ms", "Pelnira: 30.0 → 27.5 ms (−2.5 ms, 8% faster) · via ist-1 · Istanbul to 203.0.113.7 · pelnira.gg"],
    ["slower", slower, "+5.0 ms", "Pelnira: 30.0 → 35.0 ms (+5.0 ms, 17% slower) · via fra-1 · Frankfurt to 203.0.113.7 · pelnira.gg"],
    ["no difference", same, "±0.0 ms", "Pelnira: 30.0 → 30.0 ms (±0.0 ms) · via sof-1 · Sofia to 203.0.113.7 · pelnira.gg"],
    ["no percentage", noDirectTime, "+4.2 ms", "Pelnira: 0.0 → 4.2 ms (+4.2 ms, slower) · via ist-1 · Istanbul to 203.0.113.7 · pelnira.gg"],
  ])("%s: badge and text line", (_, s, badge, line) => {
    render(<ShareCard summary={s} timestamp="" host={host} />);
    expect(document.querySelector("[data-share-badge]")).toHaveTextContent(badge);
    expect(shareText(s, host)).toBe(line);
  });

  it("embeds the image with the figures as its escaped alternative text", () => {
    expect(shareEmbed("data:image/png;base64,QUJD", faster)).toBe(
      '<img src="data:image/png;base64,QUJD" alt="Pelnira ping test: 30.0 → 27.5 ms via ist-1 · Istanbul">',
    );
    const odd = { ...faster, nodeCity: `A "b" <i>&'c` };
    expect(shareEmbed("data:x", odd)).toBe(
      '<img src="data:x" alt="Pelnira ping test: 30.0 → 27.5 ms via A &quot;b&quot; &lt;i&gt;&amp;&#39;c">',
    );
    expect(shareText(odd, host)).toContain(`via A "b" <i>&'c to`);
  });

  it("formats the timestamp as local date and time, zero-padded", () => {
    expect(formatShareTimestamp(new Date(2026, 0, 5, 7, 8, 9))).toBe("2026-01-05 07:08:09");
    expect(formatShareTimestamp(new Date(2026, 11, 31, 23, 59, 0))).toBe("2026-12-31 23:59:00");
  });
});

describe("ShareCard", () => {
  afterEach(() => {
    useAppStore.setState({ theme: "clean-dark" });
    void i18n.changeLanguage("en");
  });

  const card = (s: Summary) => {
    render(<ShareCard summary={s} timestamp="2026-12-15 14:00:00" host="pelnira.gg" />);
    return document.querySelector<HTMLElement>("[data-share-card]")!;
  };
  const headline = () => document.querySelector<HTMLElement>("[data-share-headline]");
  const badge = () => document.querySelector<HTMLElement>("[data-share-badge]")!;

  it("shows a faster result in the success colour", () => {
    const el = card(faster);
    expect(badge()).toHaveTextContent("−2.5 ms");
    expect(badge().style.color).toBe("var(--success)");
    expect(headline()).toHaveTextContent("8% faster to the game server");
    expect(headline()!.style.color).toBe("var(--success)");
    expect(el).toHaveTextContent("via ist-1 · Istanbul");
    expect(el).toHaveTextContent("pelnira.gg");
    expect(el).toHaveTextContent("2026-12-15 14:00:00");
  });

  it("shows a slower result in a destructive badge, its headline in the success colour as a faster one's", () => {
    card(slower);
    expect(badge()).toHaveTextContent("+5.0 ms");
    expect(badge().style.color).toBe("var(--destructive)");
    expect(headline()).toHaveTextContent("17% slower than direct");
    expect(headline()!.style.color).toBe("var(--success)");
  });

  it.each([
    ["no difference", same, "±0.0 ms"],
    ["no direct time", noDirectTime, "+4.2 ms"],
  ])("%s: no percentage headline and no invalid figure", (_, s, text) => {
    const el = card(s);
    expect(badge()).toHaveTextContent(text);
    expect(headline()).toBeNull();
    expect(el.textContent).not.toMatch(/NaN|Infinity|%/);
  });

  it.each<[ThemeId, string, string]>([
    ["hud", "uppercase", "square"],
    ["cyberpunk", "none", "circle"],
    ["clean-dark", "none", "circle"],
  ])("in %s the brand is %s and the marks are %ss", (theme, transform, mark) => {
    useAppStore.setState({ theme });
    card(faster);
    const marks = [...document.querySelectorAll("[data-share-mark]")].map((m) => m.getAttribute("data-share-mark"));
    expect(marks).toEqual([mark, mark]);
    const brand = document.querySelector<HTMLElement>("[data-share-mark]")!.parentElement!;
    expect(brand.style.textTransform).toBe(transform);
  });

  it("is in Turkish with the page, the plain nodeCity unchanged", async () => {
    await i18n.changeLanguage("tr");
    const el = card({ ...faster, nodeCity: 'ist "1"' });
    expect(headline()).toHaveTextContent("Oyun sunucusuna %8 daha hızlı");
    expect(el).toHaveTextContent('ist "1" üzerinden');
  });
});

describe("ShareMenu", () => {
  let written: { type: string; text?: string; blob: Blob }[];
  let clipboardFails: string | null;

  class FakeClipboardItem {
    constructor(readonly items: Record<string, Promise<Blob>>) {}
  }

  beforeEach(() => {
    resetFakeBridge();
    resetWebsiteHostForTests();
    useAppStore.setState({ toast: null, theme: "clean-dark" });
    handlers.set("plugin:app|website_url", () => "https://pelnira.gg");
    written = [];
    clipboardFails = null;
    toBlob.mockReset();
    toBlob.mockResolvedValue(new Blob([new Uint8Array([137, 80, 78, 71])], { type: "image/png" }));
    vi.stubGlobal("ClipboardItem", FakeClipboardItem);
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: {
        write: async (items: FakeClipboardItem[]) => {
          for (const item of items)
            for (const [type, p] of Object.entries(item.items)) {
              const blob = await p;
              if (clipboardFails) throw new Error(clipboardFails);
              written.push({ type, blob, text: type === "text/plain" ? await readText(blob) : undefined });
            }
        },
      },
    });
  });

  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  const mount = async (s: Summary = faster) => {
    render(
      <>
        <ShareMenu summary={s} />
        <Toast />
      </>,
    );
    // The hint names the website once its address is in.
    await screen.findByText("Plain-text summary + pelnira.gg");
  };
  const item = (label: string) => screen.getByRole("button", { name: new RegExp(label) });
  const mainButton = () => document.querySelector<HTMLButtonElement>("[data-share-button]")!;

  it("copies the PNG rendered at three pixels per pixel from the off-screen card", async () => {
    await mount();
    fireEvent.click(mainButton());
    await waitFor(() => expect(mainButton()).toHaveTextContent("Copied ✓"));
    expect(written.map((w) => w.type)).toEqual(["image/png"]);
    const [node, options] = toBlob.mock.calls[0];
    expect(node).toHaveAttribute("data-share-card");
    expect(node.parentElement).toHaveAttribute("aria-hidden", "true");
    expect(options).toMatchObject({ pixelRatio: 3, cacheBust: true });
  });

  it("copies the text line without rendering, and the embed with the image inlined", async () => {
    await mount(slower);
    fireEvent.click(item("Copy result text"));
    await waitFor(() => expect(written).toHaveLength(1));
    expect(written[0].text).toBe(shareText(slower, "pelnira.gg"));
    expect(toBlob).not.toHaveBeenCalled();

    fireEvent.click(item("Copy embed"));
    await waitFor(() => expect(written).toHaveLength(2));
    expect(written[1].text).toBe(shareEmbed("data:image/png;base64,iVBORw==", slower));
  });

  it("keeps the feedback 2 s after the latest success", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    await mount();
    fireEvent.click(item("Copy result text"));
    await waitFor(() => expect(mainButton()).toHaveTextContent("Copied ✓"));
    await act(async () => vi.advanceTimersByTime(SHARE_FEEDBACK_MS - 500));
    fireEvent.click(item("Copy result text"));
    await waitFor(() => expect(written).toHaveLength(2));
    await act(async () => vi.advanceTimersByTime(SHARE_FEEDBACK_MS - 100));
    expect(mainButton()).toHaveTextContent("Copied ✓");
    await act(async () => vi.advanceTimersByTime(200));
    expect(mainButton()).toHaveTextContent("Share result");
  });

  it("saves the PNG to the chosen file, and a cancelled dialog says nothing", async () => {
    await mount();
    handlers.set("plugin:dialog|save", () => null);
    fireEvent.click(item("Save image"));
    await waitFor(() => expect(calls.some((c) => c.cmd === "plugin:dialog|save")).toBe(true));
    await waitFor(() => expect(mainButton()).not.toBeDisabled());
    expect(mainButton()).toHaveTextContent("Share result");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(calls.some((c) => c.cmd === "plugin:fs|write_file")).toBe(false);

    handlers.set("plugin:dialog|save", () => "/home/me/Pictures/ping.png");
    handlers.set("plugin:fs|write_file", () => null);
    fireEvent.click(item("Save image"));
    await waitFor(() => expect(mainButton()).toHaveTextContent("Saved ✓"));
    expect(calls.find((c) => c.cmd === "plugin:dialog|save")!.args).toEqual({
      defaultPath: "pelnira-ping.png",
      filters: [{ name: "PNG image", extensions: ["png"] }],
    });
    expect(calls.find((c) => c.cmd === "plugin:fs|write_file")!.args).toEqual({
      path: "/home/me/Pictures/ping.png",
      data: "iVBORw==",
    });
  });

  it.each([
    ["the renderer yields nothing", () => toBlob.mockResolvedValue(null), "Copy as PNG", "render produced no image"],
    ["the clipboard refuses", () => (clipboardFails = "Write permission denied."), "Copy result text", "Write permission denied."],
    [
      "the file cannot be written",
      () => {
        handlers.set("plugin:dialog|save", () => "/etc/passwd");
        handlers.set("plugin:fs|write_file", () => {
          throw "Not allowed to write this file";
        });
      },
      "Save image",
      "Not allowed to write this file",
    ],
  ])("%s: an error toast, and the menu is usable again", async (_, arrange, label, message) => {
    await mount();
    arrange();
    fireEvent.click(item(label));
    expect(await screen.findByRole("alert")).toHaveTextContent(`Couldn't share — ${message}`);
    expect(mainButton()).not.toBeDisabled();
    expect(mainButton()).toHaveTextContent("Share result");
  });

  it("ignores presses while an action runs", async () => {
    await mount();
    const png = deferred<Blob | null>();
    toBlob.mockReturnValue(png.promise);
    fireEvent.click(mainButton());
    fireEvent.click(mainButton());
    fireEvent.click(item("Copy embed"));
    await waitFor(() => expect(mainButton()).toBeDisabled());
    expect(item("Copy embed")).toBeDisabled();
    png.resolve(new Blob([new Uint8Array([1])], { type: "image/png" }));
    await waitFor(() => expect(mainButton()).toHaveTextContent("Copied ✓"));
    expect(toBlob).toHaveBeenCalledTimes(1);
    expect(written).toHaveLength(1);
  });
});

describe("the card's fonts", () => {
  // The rules as a browser's CSSOM gives them (this DOM drops a face's "src" from its text).
  const face = (family: string, src: string, range = "") => ({
    type: 5,
    cssText: `@font-face { font-family: ${family}; src: ${src};${range} }`,
    style: { getPropertyValue: (p: string) => (p === "font-family" ? family : "") },
  });
  const sheet = (href: string | null, cssRules: object[]) => ({ href, cssRules });
  const SHEET = "http://127.0.0.1:4242/assets/index-abc.css";
  let card: HTMLElement;
  let fetched: string[];

  beforeEach(() => {
    const foreign = { href: "https://fonts.example/x.css" };
    Object.defineProperty(foreign, "cssRules", {
      get: () => {
        throw new DOMException("cross-origin", "SecurityError");
      },
    });
    const sheets = [
      sheet(SHEET, [
        face('"Card Sans"', 'url("card-latin.woff2") format("woff2"), url("/files/card-latin.woff") format("woff")'),
        { type: 4, cssRules: [face('"Card Mono"', 'url("../mono.woff2")')] },
        face('"Card Mono"', 'url("missing.woff2")', " unicode-range: U+400-45F;"),
        face('"Elsewhere"', 'url("unused.woff2")'),
        face('"Card Sans"', 'url("data:font/woff2;base64,AAAA")', " unicode-range: U+100-17F;"),
      ]),
      sheet(null, [{ type: 3, styleSheet: sheet("http://127.0.0.1:4242/imported/fonts.css", [face("'Card Mono'", 'url("bold.woff2")')]) }]),
      foreign,
    ];
    Object.defineProperty(document, "styleSheets", { configurable: true, get: () => sheets });
    card = document.createElement("div");
    card.style.fontFamily = '"Card Sans", sans-serif';
    card.innerHTML = `<span style="font-family: ui-monospace, 'Card Mono', monospace">42.0</span>`;
    document.body.append(card);
    fetched = [];
    vi.stubGlobal("fetch", async (url: string, init?: RequestInit) => {
      fetched.push(`${url} ${init?.cache}`);
      // This DOM's FileReader reads only its own Blob, not the one of a real Response.
      if (url.endsWith("missing.woff2")) return { ok: false, status: 404 };
      return { ok: true, blob: async () => new Blob([url.split("/").pop()!], { type: "font/woff2" }) };
    });
  });

  afterEach(() => {
    delete (document as { styleSheets?: unknown }).styleSheets;
    card.remove();
    vi.unstubAllGlobals();
  });

  it("inlines the files of the families the card uses, resolved against their stylesheet", async () => {
    const css = await cardFontCss(card);
    expect(fetched.sort()).toEqual(
      [
        "http://127.0.0.1:4242/assets/card-latin.woff2",
        "http://127.0.0.1:4242/files/card-latin.woff",
        "http://127.0.0.1:4242/mono.woff2",
        "http://127.0.0.1:4242/assets/missing.woff2",
        "http://127.0.0.1:4242/imported/bold.woff2",
      ]
        .map((u) => `${u} no-store`)
        .sort(),
    );
    const data = (name: string) => `url("data:font/woff2;base64,${btoa(name)}")`;
    expect(css).toContain(`${data("card-latin.woff2")} format("woff2"), ${data("card-latin.woff")} format("woff")`);
    expect(css).toContain(data("mono.woff2"));
    expect(css).toContain(data("bold.woff2"));
    expect(css).toContain('url("data:font/woff2;base64,AAAA")');
    // A face whose file cannot be read is left out, as is every family the card does not use.
    expect(css).not.toMatch(/missing|unused|Elsewhere|url\("(?!data:)/);
  });

  it("are handed to the renderer, which then resolves no address itself", async () => {
    toBlob.mockResolvedValue(new Blob([new Uint8Array([137, 80, 78, 71])], { type: "image/png" }));
    await renderSharePng(card);
    const options = toBlob.mock.calls.at(-1)![1] as { fontEmbedCSS?: string };
    expect(options.fontEmbedCSS).toBe(await cardFontCss(card));
    expect(options.fontEmbedCSS).toContain("Card Sans");
  });
});
