// Driven by the network test of the same name: the page at PELNIRA_PAGE_URL, already signed in,
// whose first server's host PELNIRA_DIAG_TARGET lies at the end of a chain whose answering hops
// are PELNIRA_DIAG_HOPS (comma-separated, in order). A traceroute run's report lists them and
// Copy puts it on the clipboard; an MTR run counts down, moves on again after leaving the screen
// and coming back, and stops; a run asked for right after Stop is refused as busy.
// Exits 0 when every step held.
import assert from "node:assert/strict";
import path from "node:path";
import { runSignedInPage, waitFor } from "./harness.mjs";

const RESULTS = path.join(import.meta.dirname, "test-results");
const TARGET = process.env.PELNIRA_DIAG_TARGET;
const HOPS = process.env.PELNIRA_DIAG_HOPS.split(",");
const url = process.env.PELNIRA_PAGE_URL.trim();

await runSignedInPage(async (page) => {
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(url).origin });
  await page.getByRole("link", { name: "Diag" }).click();
  const picker = page.locator("#diag-server");
  await waitFor("the first server in the picker", async () => (await picker.innerText()).includes("ist-1"), 20000);

  const run = page.getByRole("button", { name: "Run", exact: true });
  await run.click();
  const report = page.getByTestId("diag-report");
  await report.waitFor({ timeout: 20000 });
  const text = await report.innerText();
  const lines = text.split("\n");
  assert.equal(lines[0], `traceroute to ${TARGET}, ${HOPS.length} hops`, text);
  assert.equal(lines.length, HOPS.length + 1, text);
  HOPS.forEach((ip, i) => {
    const hop = String(i + 1).padStart(3);
    assert.match(lines[i + 1], new RegExp(`^${hop}  ${ip.replaceAll(".", "\\.")} +\\d+\\.\\d ms$`), text);
  });
  await page.screenshot({ path: path.join(RESULTS, "diagnostics-traceroute.png") });

  await page.getByRole("button", { name: "Copy", exact: true }).click();
  await page.getByRole("button", { name: "Copied", exact: true }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), text);

  // An MTR run: the ring starts at 60 and counts the rounds down, one a second.
  await page.getByRole("button", { name: "MTR", exact: true }).click();
  await run.click();
  const ring = page.getByTestId("diag-ring-remaining");
  const left = async () => Number(await ring.innerText());
  await waitFor("the first rounds", async () => (await left()) <= 58, 10000);
  await page.screenshot({ path: path.join(RESULTS, "diagnostics-mtr.png") });

  // Away for a while and back: the run went on, and the ring follows it again.
  await page.getByRole("link", { name: "Dashboard" }).click();
  await page.getByTestId("diag-ring").waitFor({ state: "detached" });
  await page.waitForTimeout(2500);
  await page.getByRole("link", { name: "Diag" }).click();
  const onReturn = await left();
  await waitFor("the ring to move on", async () => (await left()) < onReturn, 5000);

  await page.getByRole("button", { name: "Stop", exact: true }).click();
  await page.getByTestId("diag-ring").waitFor({ state: "detached" });
  await run.waitFor();

  // Run at once: the stopped run still probes to its last round, so the program refuses this one.
  await run.click();
  const failed = page.getByRole("alert");
  await failed.waitFor();
  assert.equal(await failed.innerText(), "Diagnostics failed: DiagnosticsBusy: a run is already in progress");
  assert.equal(await page.getByTestId("diag-ring").count(), 0);
  await run.waitFor();
});
