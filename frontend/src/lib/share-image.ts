// Turning the off-screen share card into a PNG and handing it on: clipboard, data URL, bytes.
import { toBlob } from "html-to-image";

/** 3 device pixels per CSS pixel: the 360 px card becomes a 1,080 px wide image. */
export const SHARE_PIXEL_RATIO = 3;

/** Renders the card once the page's fonts are in, fetching its resources afresh. */
export async function renderSharePng(node: HTMLElement | null): Promise<Blob> {
  if (!node) throw new Error("no image");
  await document.fonts?.ready;
  const blob = await toBlob(node, { pixelRatio: SHARE_PIXEL_RATIO, cacheBust: true });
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
