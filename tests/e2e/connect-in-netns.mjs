// Driven by the network test of the same name: the page at PELNIRA_PAGE_URL, already signed in,
// connects to the first demo server, shows the connected card and its clock, and disconnects.
// Exits 0 when every step held.
import path from "node:path";
import { runSignedInPage, waitFor } from "./harness.mjs";

const RESULTS = path.join(import.meta.dirname, "test-results");
await runSignedInPage(async (page) => {
  const toggle = page.getByRole("button", { name: "or choose your own server to connect" });
  await toggle.click();
  const ist = page.getByTestId("server-row").filter({ hasText: "ist-1" });
  await ist.getByRole("button", { name: "Connect", exact: true }).click();
  await page.getByText("Connected — ist-1").waitFor({ timeout: 30000 });

  const clock = page.getByTestId("connected-clock");
  const first = await clock.innerText();
  if (!/^\d\d:\d\d$/.test(first)) throw new Error(`clock shows ${JSON.stringify(first)}`);
  await waitFor("the clock to tick", async () => (await clock.innerText()) !== first, 5000);
  // The sweep measures the relay: the card shows its figure.
  const ping = page.getByTestId("connected-ping");
  await waitFor("the relay's ping on the card", async () => /^\d+ ms$/.test(await ping.innerText()), 10000);
  if (await toggle.count()) throw new Error("the server list is still shown while connected");

  await page.evaluate(() => document.fonts.ready);
  for (const theme of ["clean-dark", "cyberpunk", "hud"]) {
    await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    await page.waitForTimeout(400);
    await page.screenshot({ path: path.join(RESULTS, `connected-${theme}.png`) });
  }

  await page.getByRole("button", { name: "Disconnect" }).click();
  await page.getByText("Not connected").waitFor({ timeout: 15000 });
  await toggle.waitFor();
});
