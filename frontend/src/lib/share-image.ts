// Turning the off-screen share card into a PNG and handing it on: clipboard, data URL, bytes.
import { toBlob } from "html-to-image";

/** 3 device pixels per CSS pixel: the 360 px card becomes a 1,080 px wide image. */
export const SHARE_PIXEL_RATIO = 3;

const unquote = (family: string) => family.trim().replace(/^(["'])(.*)\1$/, "$2");

/** Every font family named in the computed styles of `node` and its descendants. */
function familiesUsed(node: Element): Set<string> {
  const used = new Set<string>();
  for (const el of [node, ...node.querySelectorAll("*")])
    for (const family of getComputedStyle(el).fontFamily.split(",")) used.add(unquote(family));
  return used;
}

type Face = { family: string; css: string; base: string };

// CSSRule's type numbers: older engines and test DOMs lack the rule classes themselves.
const IMPORT_RULE = 3;
const FONT_FACE_RULE = 5;

function fontFaces(rules: CSSRuleList, base: string, out: Face[]): void {
  for (const rule of rules) {
    if (rule.type === FONT_FACE_RULE) {
      const face = rule as CSSFontFaceRule;
      out.push({ family: unquote(face.style.getPropertyValue("font-family")), css: face.cssText, base });
    } else if (rule.type === IMPORT_RULE) {
      const sheet = (rule as CSSImportRule).styleSheet;
      if (sheet) collectSheet(sheet, out);
    } else if ("cssRules" in rule) fontFaces((rule as CSSGroupingRule).cssRules, base, out);
  }
}

function collectSheet(sheet: CSSStyleSheet, out: Face[]): void {
  let rules: CSSRuleList;
  try {
    rules = sheet.cssRules;
  } catch {
    return; // another origin's sheet: none of the page's own fonts are there
  }
  fontFaces(rules, sheet.href ?? document.baseURI, out);
}

const URL_IN_CSS = /url\((["']?)([^"')]+)\1\)/g;

async function inlined(url: string): Promise<string> {
  const res = await fetch(url, { cache: "no-store" });
  if (!res.ok) throw new Error(`${url}: HTTP ${res.status}`);
  return blobToDataUrl(await res.blob());
}

/**
 * The page's @font-face rules for the families the card uses, each font file inlined as a data
 * URL, since the image is drawn from an SVG that loads nothing. The files' addresses are
 * resolved here against their stylesheet: the renderer's own way sets a <base> element, which
 * the page's base-uri 'none' refuses. A face whose file cannot be read is left out, so the
 * card falls back to the next family of its stack as the page would.
 */
export async function cardFontCss(node: Element): Promise<string> {
  const used = familiesUsed(node);
  const faces: Face[] = [];
  for (const sheet of document.styleSheets) collectSheet(sheet, faces);
  const wanted = faces.filter((f) => used.has(f.family));
  const texts = await Promise.all(
    wanted.map(async ({ css, base }) => {
      const urls = [...css.matchAll(URL_IN_CSS)].map((m) => m[2]).filter((u) => !u.startsWith("data:"));
      try {
        const data = await Promise.all(urls.map((u) => inlined(new URL(u, base).href)));
        let i = 0;
        return css.replace(URL_IN_CSS, (whole, _q, u: string) => (u.startsWith("data:") ? whole : `url("${data[i++]}")`));
      } catch {
        return "";
      }
    }),
  );
  return texts.filter(Boolean).join("\n");
}

/** Renders the card once the page's fonts are in, fetching its resources afresh. */
export async function renderSharePng(node: HTMLElement | null): Promise<Blob> {
  if (!node) throw new Error("no image");
  await document.fonts?.ready;
  const fontEmbedCSS = await cardFontCss(node);
  const blob = await toBlob(node, { pixelRatio: SHARE_PIXEL_RATIO, cacheBust: true, fontEmbedCSS });
  if (!blob) throw new Error("render produced no image");
  return blob;
}

function read<T>(blob: Blob, how: "readAsDataURL" | "readAsArrayBuffer", ok: (r: unknown) => r is T): Promise<T> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => (ok(reader.result) ? resolve(reader.result) : reject(new Error("read failed")));
    reader.onerror = () => reject(new Error("read failed"));
    reader[how](blob);
  });
}

/** The PNG as a base64 "data:" URL. */
export const blobToDataUrl = (blob: Blob) =>
  read(blob, "readAsDataURL", (r): r is string => typeof r === "string");

export const blobBytes = (blob: Blob) =>
  read(blob, "readAsArrayBuffer", (r): r is ArrayBuffer => r instanceof ArrayBuffer).then((b) => new Uint8Array(b));

function clipboard(): Clipboard {
  const c = typeof navigator !== "undefined" ? navigator.clipboard : undefined;
  if (!c) throw new Error("the clipboard is not available");
  return c;
}

/**
 * Puts what `content` yields on the clipboard under `type`. The clipboard item is handed over
 * at once with the content still pending: a web view only lets the page write while the click
 * that asked for it is fresh, and rendering the card takes longer than that. A failure of the
 * content is reported as itself rather than as the clipboard's refusal.
 */
export async function copyToClipboard(type: string, content: Promise<Blob>): Promise<void> {
  const board = clipboard();
  if (typeof ClipboardItem === "undefined") {
    if (type !== "text/plain") throw new Error("the clipboard takes no images here");
    await board.writeText(new TextDecoder().decode(await blobBytes(await content)));
    return;
  }
  const written = board.write([new ClipboardItem({ [type]: content })]);
  written.catch(() => {});
  await content;
  await written;
}

export const textBlob = (text: string) => new Blob([text], { type: "text/plain" });
