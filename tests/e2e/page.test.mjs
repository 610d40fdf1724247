import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "node:test";
import { nativeCall, startBrowser, startProgram, waitFor } from "./harness.mjs";

const RESULTS = path.join(import.meta.dirname, "test-results");
let program;
let browser;

before(async () => {
  program = await startProgram({ settings: { theme: "hud" } });
  browser = await startBrowser();
});

after(async () => {
  await browser?.stop();
  await program?.stop();
});

// Records, before any page script runs, whether the spinner was drawn before the frame.
function watchStartup() {
  window.__startup = [];
  new MutationObserver(() => {
    const seen = window.__startup;
    const mark = (name, present) => present && seen.at(-1) !== name && seen.push(name);
    mark("spinner", document.querySelector('[role="status"][aria-label="Loading"]') && !document.querySelector("[data-frame]"));
    mark("frame", document.querySelector("[data-frame]"));
  }).observe(document, { childList: true, subtree: true });
}

test("the page starts with the spinner, then the frame and the login screen", async () => {
  const page = await browser.context.newPage();
  await page.addInitScript(watchStartup);
  await page.goto(program.url);

  await page.getByRole("button", { name: "Sign in with browser" }).waitFor();
  assert.deepEqual(await page.evaluate(() => window.__startup), ["spinner", "frame"]);
  assert.equal(new URL(page.url()).pathname, "/login");
  assert.equal(new URL(page.url()).hash, "", "the token must leave the visible address");
  await page.getByRole("button", { name: "Close" }).waitFor();

  // A look at the login screen in every theme, for people (test-results/ is not committed).
  await page.evaluate(() => document.fonts.ready);
  for (const theme of ["clean-dark", "cyberpunk", "hud"]) {
    await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    await page.waitForTimeout(400); // colour transitions run 150-300 ms
    await page.screenshot({ path: path.join(RESULTS, `login-${theme}.png`) });
  }
  await page.close();
});

test("a stored hud theme is applied at start", async () => {
  const page = await browser.context.newPage();
  await page.goto(program.url);
  await page.getByRole("button", { name: "Sign in with browser" }).waitFor();
  const settings = await nativeCall(page, program.token, "get_settings");
  assert.equal(settings.ok?.theme, "hud");
  assert.equal(await page.locator("html").getAttribute("data-theme"), "hud");
  await page.close();
});

test("switching to Türkçe changes the texts and is stored", async () => {
  const page = await browser.context.newPage();
  await page.goto(program.url);
  await page.getByRole("button", { name: "Sign in with browser" }).waitFor();

  await page.getByRole("button", { name: "TR", exact: true }).click();
  await page.getByRole("button", { name: "Tarayıcıyla giriş yap" }).waitFor();
  assert.equal(await page.getByText("Devam etmek için giriş yap").count(), 1);
  await waitFor('"locale": "tr" in settings.json', () => program.readSettings().locale === "tr");
  assert.equal(program.readSettings().theme, "hud");

  // The browser upper-cases by the document's language: Turkish capitals keep the dotted İ.
  assert.equal(await page.locator("html").getAttribute("lang"), "tr");
  const upper = await page.evaluate(() => {
    const probe = document.createElement("span");
    probe.style.textTransform = "uppercase";
    probe.textContent = "Önerilen · Gecikme dökümü";
    document.body.append(probe);
    const text = probe.innerText;
    probe.remove();
    return text;
  });
  assert.equal(upper, "ÖNERİLEN · GECİKME DÖKÜMÜ");
  await page.close();
});

test("a console.warn line of the page lands in the native log", async () => {
  const page = await browser.context.newPage();
  await page.goto(program.url);
  await page.locator("[data-frame]").waitFor();

  const marker = `[e2e] page warning ${Date.now()}`;
  // The mirror loads lazily; a line written before it is ready is not mirrored, so retry.
  await waitFor("the page's warning in the log", async () => {
    await page.evaluate((m) => console.warn(m), marker);
    return program.readLog().split("\n").some((l) => l.includes("[WARN]") && l.endsWith(marker));
  });
  assert.ok(program.token && !program.readLog().includes(program.token), "the token must not be logged");
  await page.close();
});

test("a tab whose program stopped tries its socket once more, then no more", async () => {
  const stopping = await startProgram();
  const page = await browser.context.newPage();
  try {
    const sockets = [];
    page.on("websocket", (ws) => sockets.push(ws.url()));
    await page.goto(stopping.url);
    await page.locator("[data-frame]").waitFor();
    const before = sockets.length;
    await stopping.stop();
    await page.getByText("Pelnira has stopped or restarted, so this page is no longer connected.", { exact: false }).waitFor();
    // Retries would come 0.5, 1.5 and 3.5 s after the loss: only the first may.
    await page.waitForTimeout(4500);
    assert.equal(sockets.length - before, 1, sockets.join("\n"));
    assert.ok(sockets.every((u) => u.startsWith(stopping.url.replace(/^http/, "ws").replace(/\/#.*$/, "/ipc?"))), sockets.join("\n"));
  } finally {
    await page.close();
    await stopping.stop();
  }
});
