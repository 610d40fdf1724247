// Signed in through the stand-in website, the dashboard against the real program: the demo's
// servers, Refresh, connect failures as the engine reports them, reload and sign-out, in both
// languages. The program runs as an ordinary user, so a connect cannot touch this machine.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "node:test";
import { nativeCall, startBrowser, startProgram, uniqueGame, waitFor } from "./harness.mjs";

const RESULTS = path.join(import.meta.dirname, "test-results");
const DEMO_ORDER = ["ist-1", "fra-1", "sof-1"];
// The stand-in's whole catalogue: no other run's process passes for it.
const GAME = uniqueGame();
let program;
let browser;
let page;

before(async () => {
  program = await startProgram({ installed: true, unprivileged: true, apps: [GAME] });
  browser = await startBrowser();
  page = await browser.context.newPage();
});

after(async () => {
  await browser?.stop();
  await program?.stop();
});

const rows = () => page.getByTestId("server-row");
const toast = () => page.locator('[role="alert"]').first();

/** Clicks the sign-in button and visits, in another tab, the address the program opened. */
async function signInThroughWebsite(buttonName) {
  const before = program.openedUrls().length;
  await page.getByRole("button", { name: buttonName }).click();
  const opened = await waitFor("the sign-in address", () => program.openedUrls()[before]);
  const url = new URL(opened);
  assert.equal(url.origin, program.serviceUrl);
  assert.equal(url.pathname, "/auth/desktop");
  assert.deepEqual([...url.searchParams.keys()], ["state", "port", "v"]);
  assert.equal(url.searchParams.get("v"), "2");
  const tab = await browser.context.newPage();
  await tab.goto(opened); // the website redirects to the program's loopback callback
  assert.equal(new URL(tab.url()).port, url.searchParams.get("port"));
  await tab.close();
}

/** Reads the list as [slug, ping text] pairs, in the order shown, in one go: the list re-sorts
 * when the sweep answers, and rows read one by one could straddle that. */
function listed() {
  return rows().evaluateAll((els) =>
    els.map((row) => [
      row.querySelector("span.truncate")?.innerText ?? "",
      row.querySelector('[data-testid="server-ping"]')?.innerText ?? "",
    ]),
  );
}

function assertPingOrder(list) {
  const slugs = list.map(([slug]) => slug).sort();
  assert.deepEqual(slugs, [...DEMO_ORDER].sort());
  if (list.every(([, ping]) => ping === "—")) {
    // No sweep answer: the list's own order, every figure the placeholder.
    assert.deepEqual(list.map(([slug]) => slug), DEMO_ORDER);
    return;
  }
  const figures = list.map(([, ping]) => (ping === "—" ? Infinity : Number(/^(\d+) ms$/.exec(ping)?.[1])));
  assert.ok(figures.every((f) => f === Infinity || Number.isInteger(f)), JSON.stringify(list));
  assert.deepEqual([...figures].sort((a, b) => a - b), figures);
}

test("sign-in follows the website's redirect, then the game scan, the language gate and the dashboard", async () => {
  await page.goto(program.url);
  await signInThroughWebsite("Sign in with browser");
  // A new user's game scan covers the language gate; this machine has none of the games.
  const onboarding = page.locator('[data-overlay="game-detection"]');
  await onboarding.getByText("No games found yet").waitFor({ timeout: 20000 });
  await onboarding.getByRole("button", { name: "Continue" }).click();
  await onboarding.waitFor({ state: "detached" });
  await page.getByText("Choose your language").waitFor();
  await page.getByRole("button", { name: "English" }).click();
  await page.getByText("Not connected").waitFor();
  assert.equal(new URL(page.url()).pathname, "/");
  assert.equal(await page.getByTestId("game-chip").innerText(), "No game running");
});

test("the demo's three servers, in ping order with their figures", async () => {
  await page.getByRole("button", { name: "or choose your own server to connect" }).click();
  await waitFor("three rows", async () => (await rows().count()) === 3);
  // The demo's servers answer on this machine's loopback: every one gets its figure.
  await waitFor("every server's figure", async () => (await listed()).every(([, p]) => p !== "—"), 20000);
  const list = await listed();
  assertPingOrder(list);
  assert.equal(await page.getByText("best", { exact: true }).count(), 1);

  await page.evaluate(() => document.fonts.ready);
  for (const theme of ["clean-dark", "cyberpunk", "hud"]) {
    await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    await page.waitForTimeout(400);
    await page.screenshot({ path: path.join(RESULTS, `dashboard-${theme}.png`) });
  }
  await page.evaluate(() => document.documentElement.setAttribute("data-theme", "clean-dark"));
});

test("Refresh re-syncs at once and counts its cooldown down", async () => {
  const refresh = page.getByRole("button", { name: "Refresh servers" });
  await refresh.click();
  assert.equal(await refresh.innerText(), "10s");
  assert.equal(await refresh.isDisabled(), true);
  await waitFor("9s", async () => (await refresh.innerText()) === "9s", 3000);
  await waitFor("the refresh in the log", () => program.readLog().includes("[device-init] refresh clicked"));
  await waitFor("the list again", async () => (await rows().count()) === 3);
});

// Without root the callout driver's stand-in cannot load: every connect stops at its first step,
// and the page says that connecting needs root, with the step's own text.
const DRIVER_NEEDS_ROOT =
  "Failed to start ProtonVPNCallout: [SC] StartService FAILED 5: Access is denied. " +
  "Redirecting the game's traffic needs root: start Pelnira as root (with sudo).";
const NEEDS_ROOT_TOAST = `Connecting needs root: start Pelnira as root, then connect again. (${DRIVER_NEEDS_ROOT})`;

test("a connect fails with the engine's message: without root at the driver's service, game or not", async () => {
  const added = await nativeCall(page, program.token, "add_user_app", { id: GAME.id });
  assert.deepEqual(added, { id: 1, ok: null });
  const connectIst = () => rows().filter({ hasText: "ist-1" }).getByRole("button", { name: "Connect", exact: true });

  await connectIst().click();
  await toast().waitFor();
  assert.equal(await toast().innerText(), NEEDS_ROOT_TOAST);
  await toast().click();

  const game = program.startGame(GAME);
  try {
    await page.reload(); // the user's app list is read at start
    await page.getByRole("button", { name: "or choose your own server to connect" }).click();
    await waitFor("the running game", async () => (await page.getByTestId("game-chip").innerText()) === `${GAME.name} running`, 10000);
    await connectIst().click();
    await toast().waitFor({ timeout: 15000 });
    assert.equal(await toast().innerText(), NEEDS_ROOT_TOAST);
    await page.getByText("Not connected").waitFor();
  } finally {
    game.stop();
  }
});

test("the diagnostics screen's server picker reaches every server", async () => {
  await page.getByRole("link", { name: "Diag" }).click();
  try {
    await chooseTheLastServer();
  } finally {
    await page.getByRole("link", { name: "Dashboard" }).click();
  }
  await page.getByText("Not connected").waitFor();
});

async function chooseTheLastServer() {
  await page.locator("#diag-server").click();
  const last = page.getByRole("option").filter({ hasText: "sof-1" });
  await last.waitFor();
  // Pressed where it shows, with nothing scrolled first: inside its card the list was cut off
  // below the first row.
  const box = await last.boundingBox();
  const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
  const reached = await page.evaluate(([px, py]) => document.elementFromPoint(px, py)?.closest('[role="option"]')?.textContent, [x, y]);
  assert.match(reached ?? "nothing", /^sof-1/);
  await page.mouse.click(x, y);
  assert.match(await page.locator("#diag-server").innerText(), /^sof-1/);
}

test("a reload keeps the session; a refused token stops and says so", async () => {
  await page.reload();
  await page.getByText("Not connected").waitFor();
  assert.equal(new URL(page.url()).hash, "");
  assert.equal(await page.evaluate(() => sessionStorage.getItem("pelnira.bridgeToken")), program.token);

  const stranger = await browser.context.newPage();
  await stranger.goto(`${new URL(program.url).origin}/#token=not-the-token`);
  await stranger.getByText("This page is no longer connected to Pelnira.", { exact: false }).waitFor();
  const attempts = program.readLog().split("[bridge] refused an upgrade without the right token").length;
  await stranger.waitForTimeout(2000);
  assert.equal(program.readLog().split("[bridge] refused an upgrade without the right token").length, attempts);
  await stranger.close();
});

test("on the apps screen alone a fresh page still sweeps the servers", async () => {
  // One line per server and sweep, whether its echo came back or not.
  const pinged = () => program.readLog().split("\n").filter((l) => /\[ping\] (ist-1|fra-1|sof-1) \(/.test(l)).length;
  await page.getByRole("link", { name: "Apps" }).click();
  await page.getByText("Installed games").waitFor();
  await waitFor("the earlier sweeps to end", async () => {
    const n = pinged();
    await page.waitForTimeout(1500);
    return n === pinged();
  }, 30000);
  const before = pinged();
  // A reload forgets the sweep; no screen with the server list is shown.
  await page.reload();
  await page.getByText("Installed games").waitFor();
  assert.equal(new URL(page.url()).pathname, "/apps");
  await waitFor("a sweep of the three servers", () => pinged() >= before + 3, 30000);
  await page.getByRole("link", { name: "Dashboard" }).click();
  await page.getByText("Not connected").waitFor();
});

test("sign-out goes back to the login screen; the same flow in Turkish", async () => {
  await nativeCall(page, program.token, "sign_out");
  await page.getByRole("button", { name: "Sign in with browser" }).waitFor();

  await page.getByRole("button", { name: "TR", exact: true }).click();
  await signInThroughWebsite("Tarayıcıyla giriş yap");
  // The language was chosen on the login screen: no gate.
  await page.getByText("Bağlı değil").waitFor();
  assert.equal(await page.getByText("Dilini seç").count(), 0);
  await page.getByRole("button", { name: "ya da bağlanmak için kendi sunucunu seç" }).click();
  await waitFor("three rows", async () => (await rows().count()) === 3);
  assertPingOrder(await listed());
  const refresh = page.getByRole("button", { name: "Sunucuları yenile" });
  await refresh.click();
  assert.equal(await refresh.innerText(), "10 sn");

  await rows().filter({ hasText: "ist-1" }).getByRole("button", { name: "Bağlan", exact: true }).click();
  // The engine's own text, in either language.
  await toast().waitFor({ timeout: 15000 });
  assert.equal(await toast().innerText(), `Bağlanmak için root yetkisi gerekir: Pelnira'yı root olarak başlatıp yeniden bağlan. (${DRIVER_NEEDS_ROOT})`);
  await page.screenshot({ path: path.join(RESULTS, "dashboard-tr.png") });

  await nativeCall(page, program.token, "sign_out");
  await page.getByRole("button", { name: "Tarayıcıyla giriş yap" }).waitFor();
});
