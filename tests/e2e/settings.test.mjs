// Signed in against the stand-in service: the onboarding finds the game the test laid out in a
// Steam library, the apps screen shows the demo catalogue, Settings change theme, language,
// notifications and start with the system, Account signs out, and the choices outlast a restart.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { runNamed, startBrowser, startProgram, waitFor } from "./harness.mjs";

let root;
let browser;

const reg = (data) => ({ type: "REG_SZ", data });

// A Steam install with CS2 in its library, and the registry value that points at it.
function layOutSteam(dir) {
  const steam = path.join(dir, "Steam");
  const game = path.join(steam, "steamapps", "common", "Counter-Strike Global Offensive");
  fs.mkdirSync(path.join(game, "game", "bin", "win64"), { recursive: true });
  fs.writeFileSync(path.join(game, "game", "bin", "win64", "cs2.exe"), "");
  fs.writeFileSync(
    path.join(steam, "steamapps", "appmanifest_730.acf"),
    '"AppState"\n{\n\t"appid"\t\t"730"\n\t"installdir"\t\t"Counter-Strike Global Offensive"\n}\n',
  );
  return {
    steam,
    exe: path.join(game, "game", "bin", "win64", "cs2.exe"),
    state: {
      registry: {
        HKEY_LOCAL_MACHINE: {
          keys: { SOFTWARE: { keys: { Microsoft: { keys: { Cryptography: { values: {
            MachineGuid: reg("3f2504e0-4f89-11d3-9a0c-0305e82c3301"),
          } } } } } } },
        },
        HKEY_CURRENT_USER: {
          keys: { Software: { keys: { Valve: { keys: { Steam: { values: { SteamPath: reg(steam) } } } } } } },
        },
      },
    },
  };
}

// The autostart entry under HKCU's Run key; key names compare without case, as on Windows.
function runValue(state) {
  let node = state?.registry?.HKEY_CURRENT_USER;
  for (const part of ["Software", "Microsoft", "Windows", "CurrentVersion", "Run"]) {
    const keys = node?.keys ?? {};
    node = keys[Object.keys(keys).find((k) => k.toLowerCase() === part.toLowerCase())];
  }
  const values = node?.values ?? {};
  return Object.values(values)[0]?.data ?? null;
}

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), `${runNamed("pelnira-e2e-settings")}-`));
  browser = await startBrowser();
});

after(async () => {
  await browser?.stop();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test("signed in: onboarding, apps, settings and sign-out; theme and language outlast a restart", async () => {
  const steam = layOutSteam(path.join(root, "games"));
  let program = await startProgram({ root, browser: true, machineState: steam.state });
  let page = await browser.context.newPage();
  try {
    await page.goto(program.url);
    await page.getByRole("button", { name: "Sign in with browser" }).click();

    // A new user meets the game scan at once, painted over the language gate; the gate after it.
    const onboarding = page.locator('[data-overlay="game-detection"]');
    await onboarding.getByText("Detecting installed games…").waitFor({ timeout: 20000 });
    await page.getByText("Choose your language").waitFor({ state: "attached" });
    const onTop = () =>
      page.evaluate(() => {
        const frame = document.querySelector("[data-frame]").getBoundingClientRect();
        const hit = document.elementFromPoint(frame.left + frame.width / 2, frame.top + frame.height / 2);
        return hit?.closest("[data-overlay]")?.getAttribute("data-overlay") ?? hit?.innerText ?? null;
      });
    assert.equal(await onTop(), "game-detection");
    await onboarding.getByText("Games found").waitFor({ timeout: 20000 });
    await onboarding.getByText("Counter-Strike 2").waitFor();
    assert.equal(await onTop(), "game-detection");
    await onboarding.getByRole("button", { name: "Continue" }).click();
    await onboarding.waitFor({ state: "detached" });
    await waitFor("the onboarding flag", () => program.readSettings()["gamesDetected:user_demo"] === true);
    await page.getByRole("button", { name: "English" }).click();
    await page.getByText("Choose your language").waitFor({ state: "detached" });

    // The apps screen: the game found, the demo catalogue with its coming-soon entry.
    await page.getByRole("link", { name: "Apps" }).click();
    await page.getByText("Installed games").waitFor();
    await page.getByText(steam.exe).waitFor();
    const valorant = page.locator('[data-catalog-app="valorant"]');
    await valorant.getByText("Coming soon").waitFor();
    assert.equal(await page.getByRole("button", { name: "Add VALORANT" }).isDisabled(), true);

    // Settings.
    await page.getByRole("link", { name: "Settings" }).click();
    await page.getByText("0.23.0", { exact: true }).waitFor();
    await page.getByRole("button", { name: /HUD/ }).click();
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), "hud");
    const notifications = page.getByRole("switch", { name: "Desktop notifications" });
    assert.equal(await notifications.getAttribute("aria-checked"), "false");
    await notifications.click();
    await waitFor("notifications stored on", () => program.readSettings().notifications === true);
    const autostart = page.getByRole("switch", { name: "Start with Windows" });
    await autostart.click();
    await waitFor("the autostart entry", () => runValue(program.readMachineState()));
    assert.match(runValue(program.readMachineState()), /pelnira/);
    // The switch turns on once the page has the command's answer, which may come after the entry.
    await page.getByRole("switch", { name: "Start with Windows", checked: true }).waitFor();
    await page.getByRole("button", { name: "Türkçe" }).click();
    await page.getByRole("heading", { name: "Ayarlar" }).waitFor();
    await waitFor("theme and language stored", () => {
      const s = program.readSettings();
      return s.theme === "hud" && s.locale === "tr";
    });

    // Account: the user, then sign-out back to the login screen.
    await page.getByRole("link", { name: "Hesap" }).click();
    await page.getByText("demo@pelnira.test").waitFor();
    await page.getByRole("button", { name: "Çıkış yap" }).click();
    await page.getByRole("button", { name: "Tarayıcıyla giriş yap" }).waitFor({ timeout: 15000 });
  } finally {
    await page.close();
    await program.stop();
  }

  // The same home again: the theme and the language are as they were left.
  program = await startProgram({ root });
  page = await browser.context.newPage();
  try {
    await page.goto(program.url);
    await page.getByRole("button", { name: "Tarayıcıyla giriş yap" }).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), "hud");
  } finally {
    await page.close();
    await program.stop();
  }
});
