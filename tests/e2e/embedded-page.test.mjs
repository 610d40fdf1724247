// The page comes from inside the program: a program copied alone into an empty folder serves its
// whole page to Chromium, compressed where the browser takes that, and a later version's program
// serves that version's page.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { buildDir, nativeCall, runNamed, startBrowser, startProgram } from "./harness.mjs";

let work;
let browser;

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), `${runNamed("pelnira-embedded")}-`));
  browser = await startBrowser();
});

after(async () => {
  await browser?.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

// A copy of the program (without debug sections, to keep it small), alone in a folder of its own.
function alone(from) {
  const dir = fs.mkdtempSync(path.join(work, "alone-"));
  const exe = path.join(dir, "pelnira");
  execFileSync("objcopy", ["--strip-debug", from, exe]);
  fs.chmodSync(exe, 0o755);
  return exe;
}

test("a program alone in an empty folder serves its whole page", async () => {
  const exe = alone(path.join(buildDir(), "pelnira"));
  const program = await startProgram({ program: exe });
  const page = await browser.context.newPage();
  const responses = [];
  page.on("response", (r) => responses.push(r));
  try {
    await page.goto(program.url);
    await page.getByRole("button", { name: "Sign in with browser" }).waitFor();
    // The title bar's product name is drawn in its own font, which came from the program too.
    await page.waitForFunction(() =>
      [...document.fonts].some((f) => f.family.replaceAll('"', "") === "Space Grotesk" && f.status === "loaded"),
    );
    assert.deepEqual(fs.readdirSync(path.dirname(exe)), ["pelnira"]);
    assert.deepEqual(responses.filter((r) => r.status() !== 200).map((r) => `${r.status()} ${r.url()}`), []);
    const script = responses.find((r) => /\/assets\/index-[^/]+\.js$/.test(r.url()));
    assert.ok(script, "the page's script was loaded");
    assert.equal((await script.allHeaders())["content-encoding"], "gzip");
  } finally {
    await page.close();
    await program.stop();
  }
});

test("a later version's program serves that version's page", async () => {
  const exe = alone(path.join(buildDir(), "tests", "pelnira-next-version"));
  const program = await startProgram({ program: exe, browser: true });
  const page = await browser.context.newPage();
  try {
    await page.goto(program.url);
    await page.getByRole("button", { name: "Sign in with browser" }).click();
    // A new user: the game scan first, over the language gate.
    const onboarding = page.locator('[data-overlay="game-detection"]');
    await onboarding.getByRole("button", { name: "Continue" }).click({ timeout: 20000 });
    await onboarding.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "English" }).click();
    // The status bar's version is the page's own; the program's comes from the native side.
    await page.getByText("v0.99.0", { exact: true }).waitFor();
    assert.deepEqual(await nativeCall(page, program.token, "plugin:app|version"), { id: 1, ok: "0.99.0" });
  } finally {
    await page.close();
    await program.stop();
  }
});
