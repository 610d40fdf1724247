// The share menu under a match test's results, on a page that shows them: the PNG on the
// clipboard (decoded in the page and checked for its size and the theme's colours), the saved
// file's refusal without a window, the HTML snippet with the same image inlined, and the text
// line. Used by the browser runs that reach the results.
import assert from "node:assert/strict";

// The colours the card must carry, per theme, as the page's stylesheet defines them.
export const THEME_COLOURS = {
  "clean-dark": { background: "#111118", success: "#34d399", destructive: "#f43f5e", primary: "#7c5cfc" },
  cyberpunk: { background: "#050508", success: "#00ff88", destructive: "#ff2257", primary: "#00f0ff" },
  hud: { background: "#0a0a0a", success: "#22c55e", destructive: "#ef4444", primary: "#f59e0b" },
};

const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));

/** Decodes a PNG given as a data URL in the page: its size, and how many pixels come close to
 * each of `colours` (name → [r, g, b]). */
function decodeInPage(page, dataUrl, colours) {
  return page.evaluate(
    async ([url, wanted]) => {
      const img = new Image();
      img.src = url;
      await img.decode();
      const canvas = document.createElement("canvas");
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const g = canvas.getContext("2d", { willReadFrequently: true });
      g.drawImage(img, 0, 0);
      const data = g.getImageData(0, 0, canvas.width, canvas.height).data;
      const counts = Object.fromEntries(Object.keys(wanted).map((k) => [k, 0]));
      for (let i = 0; i < data.length; i += 4) {
        if (data[i + 3] < 250) continue;
        for (const [name, [r, gr, b]] of Object.entries(wanted))
          if (Math.abs(data[i] - r) <= 3 && Math.abs(data[i + 1] - gr) <= 3 && Math.abs(data[i + 2] - b) <= 3) counts[name]++;
      }
      return { width: img.naturalWidth, height: img.naturalHeight, counts };
    },
    [dataUrl, colours],
  );
}

async function waitForText(locator, text, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  while ((await locator.innerText()) !== text) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for "${text}" on the share button`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** The clipboard's PNG as a data URL, or its text. */
const clipboardPng = (page) =>
  page.evaluate(async () => {
    const [item] = await navigator.clipboard.read();
    if (!item.types.includes("image/png")) return null;
    const blob = await item.getType("image/png");
    return await new Promise((resolve) => {
      const r = new FileReader();
      r.onload = () => resolve(r.result);
      r.readAsDataURL(blob);
    });
  });
const clipboardText = (page) => page.evaluate(() => navigator.clipboard.readText());

async function checkImage(page, dataUrl, theme) {
  const colours = Object.fromEntries(Object.entries(THEME_COLOURS[theme]).map(([k, v]) => [k, rgb(v)]));
  const cardHeight = await page.locator("[data-share-card]").evaluate((el) => el.getBoundingClientRect().height);
  const image = await decodeInPage(page, dataUrl, colours);
  assert.equal(image.width, 1080, "the 360 px card at three pixels per pixel");
  assert.ok(Math.abs(image.height - cardHeight * 3) <= 3, `height ${image.height} for a card of ${cardHeight} px`);
  // The card's ground, both figures and the marks, each in this theme's colour.
  assert.ok(image.counts.background > 100000, `${theme}: ${JSON.stringify(image.counts)}`);
  for (const name of ["success", "destructive", "primary"])
    assert.ok(image.counts[name] > 500, `${theme} ${name}: ${JSON.stringify(image.counts)}`);
}

/**
 * Runs every action of the share menu on `page` and checks what each puts on the clipboard.
 * `theme` is the one the page shows (chosen in Settings, so the card follows it too).
 * `figures` are the direct time and the best relay's end-to-end time the results show, as
 * one-decimal texts; `host` is the website's host name; `labels` the menu's texts in the
 * page's language.
 */
export async function exerciseShareMenu(page, { theme, targetIp, host, figures, labels }) {
  const origin = new URL(page.url()).origin;
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin });
  assert.equal((await page.evaluate(() => document.documentElement.getAttribute("data-theme"))) ?? "clean-dark", theme);
  await page.evaluate(() => document.fonts.ready);
  const marks = await page.locator("[data-share-card] [data-share-mark]").evaluateAll((els) =>
    els.map((el) => el.getAttribute("data-share-mark")),
  );
  assert.deepEqual(marks, theme === "hud" ? ["square", "square"] : ["circle", "circle"]);
  // What the page's console says and which font files it fetches while the card is rendered.
  const refusals = [];
  const onConsole = (m) => /Content Security Policy/i.test(m.text()) && refusals.push(m.text());
  const fonts = [];
  const onRequest = (r) => /\.woff2?$/.test(new URL(r.url()).pathname) && fonts.push(r.url());
  page.on("console", onConsole);
  page.on("request", onRequest);
  const menu = page.locator("[data-share-menu]");
  const main = menu.locator("[data-share-button]");
  const action = (name) => menu.locator(`[data-share-action="${name}"]`);
  await main.waitFor();

  // One action at a time, each from the button's resting label, so its feedback is its own.
  const run = async (name) => {
    await waitForText(main, labels.button);
    if (name === "copyPng") await main.click();
    else {
      await main.hover();
      await action(name).click();
    }
    if (name !== "savePng") await waitForText(main, labels.copied);
  };

  // The main button copies the PNG.
  await run("copyPng");
  const png = await clipboardPng(page);
  assert.ok(png?.startsWith("data:image/png;base64,"), "a PNG on the clipboard");
  await checkImage(page, png, theme);

  // The menu opens above the button on hover.
  await waitForText(main, labels.button);
  await main.hover();
  assert.equal(await menu.locator("[data-share-panel]").evaluate((el) => getComputedStyle(el).pointerEvents), "auto");

  await run("copyText");
  const line = await clipboardText(page);
  const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  const m = new RegExp(
    `^Pelnira: ${esc(figures.direct)} → ${esc(figures.tunnel)} ms \\(([−+±])(\\d+\\.\\d) ms(?:, (?:(\\d+)% )?(faster|slower))?\\) · via (.+) to ${esc(targetIp)}${host ? ` · ${esc(host)}` : ""}$`,
  ).exec(line);
  assert.ok(m, `the text line: ${line}`);
  const [, sign, delta, , word, city] = m;
  const difference = Number(figures.direct) - Number(figures.tunnel);
  assert.ok(Math.abs(Math.abs(difference) - Number(delta)) <= 0.11, line);
  assert.equal(sign, Number(delta) === 0 ? "±" : difference > 0 ? "−" : "+", line);
  if (sign !== "±") assert.equal(word, sign === "−" ? "faster" : "slower", line);
  assert.ok(!/NaN|Infinity/.test(line), line);

  await run("copyEmbed");
  const snippet = await clipboardText(page);
  const e = /^<img src="(data:image\/png;base64,[A-Za-z0-9+/=]+)" alt="([^"<>]*)">$/.exec(snippet);
  assert.ok(e, `the embed: ${snippet.slice(0, 120)}…`);
  const alt = e[2].replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&amp;/g, "&");
  assert.equal(alt, `Pelnira ping test: ${figures.direct} → ${figures.tunnel} ms via ${city}`);
  await checkImage(page, e[1], theme);

  // Without a window there is no save dialog: the menu says so and stays usable.
  await run("savePng");
  const toast = page.locator('[role="alert"]').first();
  await toast.waitFor({ timeout: 20000 });
  assert.match(await toast.innerText(), new RegExp(`^${esc(labels.failedPrefix)}`));
  await toast.click();
  assert.equal(await main.isDisabled(), false);
  page.off("console", onConsole);
  page.off("request", onRequest);
  // Three renders, none refused by the page's policy, each with the card's fonts read afresh.
  assert.deepEqual(refusals, []);
  assert.ok(fonts.length >= 3, `font files fetched: ${fonts.join(" ")}`);
  return { line, snippet, png };
}

export const SHARE_LABELS = {
  en: { button: "Share result", copied: "Copied ✓", failedPrefix: "Couldn't share — " },
  tr: { button: "Sonucu paylaş", copied: "Kopyalandı ✓", failedPrefix: "Paylaşılamadı — " },
};
