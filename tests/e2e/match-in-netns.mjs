// Driven by the network test of the same name: the page at PELNIRA_PAGE_URL, already signed in,
// tests the game server PELNIRA_GAME_SERVER (a host behind a delayed link), checks the direct
// card, the relays' cards and their ranking, shares the outcome through every action of the
// share menu, connects through the best relay and reads the status card's figures; then the
// same in Turkish and the "hud" theme. Exits 0 when every step held. The figures it read go to
// standard output as one "figures" line per test: the network test holds them from above to
// iputils ping in the same run (this script knows only the links' delays, which hold from below).
import path from "node:path";
import fs from "node:fs";
import { runSignedInPage, waitFor } from "./harness.mjs";
import { exerciseShareMenu, SHARE_LABELS } from "./share-menu.mjs";

const RESULTS = path.join(import.meta.dirname, "test-results");
const SERVER = process.env.PELNIRA_GAME_SERVER.trim();
// The relays' own legs to the game server, as the stand-in service answers them.
const IST_LEG = 12.0;
const FRA_LEG = 45.0;
// Twice the link's one-way delay.
const DIRECT_MIN = 30;

const en = {
  testServer: "Test server",
  results: "Test results",
  directLabel: "Direct (your ISP)",
  recommended: "Recommended",
  connect: "Connect",
  connectedTo: "Connected — ist-1",
  disconnect: "Disconnect",
  notConnected: "Not connected",
  direct: "Direct",
  breakdown: "Latency breakdown",
  vsDirect: "vs direct",
};
const tr = {
  testServer: "Sunucuyu test et",
  results: "Test sonuçları",
  directLabel: "Doğrudan (ISP'n)",
  recommended: "Önerilen",
  connect: "Bağlan",
  connectedTo: "Bağlı — ist-1",
  disconnect: "Bağlantıyı Kes",
  notConnected: "Bağlı değil",
  direct: "Doğrudan",
  breakdown: "Gecikme dökümü",
  vsDirect: "doğrudana göre",
};

function check(ok, what) {
  if (!ok) throw new Error(what);
}

function ms(text) {
  const m = /^(\d+\.\d) ms$/.exec(text.trim());
  return m ? Number(m[1]) : null;
}

async function matchTest(page, t, lang, theme) {
  await page.getByPlaceholder("connect 51.124.1.2:27015").fill(`connect ${SERVER}:27015`);
  await page.getByRole("button", { name: t.testServer, exact: true }).click();
  await page.getByText(t.results, { exact: true }).waitFor({ timeout: 40000 });

  const direct = page.getByTestId("direct-card");
  const directText = await direct.textContent();
  check(directText.includes(t.directLabel), `the direct card reads ${JSON.stringify(directText)}`);
  check(directText.includes(`${SERVER}:27015`), `the direct card names no target: ${JSON.stringify(directText)}`);
  const directMs = ms(await page.getByTestId("direct-ms").innerText());
  check(directMs !== null && directMs >= DIRECT_MIN, `direct figure ${directMs}`);

  // The cards follow the sweep: wait until the relays' pings are in.
  const cards = page.getByTestId("server-card");
  const read = async () =>
    Promise.all(
      (await cards.all()).map(async (c) => ({
        id: await c.getAttribute("data-server"),
        rec: await c.getAttribute("data-recommendation"),
        e2e: ms(await c.getByTestId("end-to-end").innerText()),
        best: (await c.getByText(t.recommended, { exact: true }).count()) > 0,
      })),
    );
  const shown = await waitFor("the relays' estimates", async () => {
    const r = await read();
    return r.length === 3 && r[0].e2e !== null && r[1].e2e !== null ? r : null;
  });
  // Ranked by the estimate, whatever order the service answered in.
  check(
    JSON.stringify(shown.map((c) => [c.id, c.rec, c.best])) ===
      JSON.stringify([
        ["srv-ist-1", "tunnel_faster", true],
        ["srv-fra-1", "tunnel_slower", false],
        ["srv-sof-1", "tunnel_unreachable", false],
      ]),
    `cards ${JSON.stringify(shown)}`,
  );
  // Each estimate is this computer's ping to the relay plus its leg.
  check(shown[0].e2e >= IST_LEG, `ist-1 estimate ${shown[0].e2e}`);
  check(shown[1].e2e >= FRA_LEG, `fra-1 estimate ${shown[1].e2e}`);
  check((await cards.nth(2).getByRole("button", { name: t.connect, exact: true }).count()) === 0, "sof-1 offers Connect");
  check((await direct.getAttribute("data-dimmed")) !== null, "the direct card is not dimmed");

  await page.screenshot({ path: path.join(RESULTS, `match-results-${lang}.png`) });
  const ist = cards.nth(0);
  await ist.getByRole("button", { name: t.breakdown }).click();
  const pop = page.getByRole("dialog");
  await pop.waitFor();
  const popText = await pop.textContent();
  // The faster relay's difference, with the minus sign; the shown figures are rounded.
  const delta = /−(\d+\.\d) ms/.exec(popText);
  check(
    popText.includes(t.vsDirect) && delta && Math.abs(Number(delta[1]) - (directMs - shown[0].e2e)) < 0.15,
    `breakdown ${JSON.stringify(popText)}`,
  );
  await page.keyboard.press("Escape");

  // The outcome shared: the best relay against the direct route, as the results show them.
  const shared = await exerciseShareMenu(page, {
    theme,
    targetIp: SERVER,
    // The website is the stand-in service, on the same loopback address as the page.
    host: new URL(process.env.PELNIRA_PAGE_URL).hostname,
    figures: { direct: directMs.toFixed(1), tunnel: shown[0].e2e.toFixed(1) },
    labels: SHARE_LABELS[lang],
  });
  check(/ ms, \d+% faster\) · via ist-1 · Istanbul to /.test(shared.line), `text line ${shared.line}`);
  fs.writeFileSync(path.join(RESULTS, `share-card-${lang}-${theme}.png`), Buffer.from(shared.png.split(",")[1], "base64"));

  await ist.getByRole("button", { name: t.connect, exact: true }).click();
  await page.getByText(t.connectedTo).waitFor({ timeout: 30000 });
  await page.getByTestId("match-overlay").waitFor({ state: "detached" });

  check((await page.getByTestId("active-target").innerText()).trim() === `${SERVER}:27015`, "status card target");
  const card = page.getByTestId("status-card");
  const cardText = await card.textContent();
  check(cardText.includes(t.direct) && cardText.includes("Pelnira"), `status card reads ${JSON.stringify(cardText)}`);
  check(ms(await page.getByTestId("active-direct").innerText()) === directMs, "status card direct figure");
  const tunnelMs = ms(await page.getByTestId("active-tunnel").innerText());
  check(tunnelMs !== null && tunnelMs >= IST_LEG, `status card tunnel figure ${tunnelMs}`);
  // This computer's part of each figure: the direct round trip and the pings to the relays.
  const pings = { direct: directMs, ist: shown[0].e2e - IST_LEG, fra: shown[1].e2e - FRA_LEG, tunnel: tunnelMs - IST_LEG };
  console.log(`figures ${JSON.stringify(pings)}`);
  await page.screenshot({ path: path.join(RESULTS, `match-active-${lang}.png`) });

  await page.getByRole("button", { name: t.disconnect, exact: true }).click();
  await page.getByText(t.notConnected, { exact: true }).waitFor({ timeout: 15000 });
}

await runSignedInPage(async (page) => {
  await matchTest(page, en, "en", "clean-dark");

  // The share card follows the theme chosen in Settings.
  await page.getByRole("link", { name: "Settings" }).click();
  await page.getByRole("button", { name: /HUD/ }).click();
  await page.getByRole("button", { name: "Türkçe" }).click();
  await page.getByRole("link", { name: "Panel" }).click();
  await matchTest(page, tr, "tr", "hud");
});
