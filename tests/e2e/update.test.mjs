// The update flow end to end: the stand-in offers a later version of the program, signed with its
// test key; the page installs it into a program folder the test laid out as an installer would
// (with its list of installed files) among the user's own files, and the program starts again as
// that version with every file of the user's still there. A tampered package is refused and the
// running version stays.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { buildDir, nativeCall, runNamed, startBrowser, startProgram, waitFor } from "./harness.mjs";

let work;
let browser;
let packageFile;

// The files of a program folder: the program, and its crash monitor and desktop module from the
// build beside it (the desktop module only where the build has one).
const PROGRAM_FILES = ["pelnira", "pelnira-crash-monitor", "pelnira-gui.so"].filter(
  (f) => f === "pelnira" || fs.existsSync(path.join(buildDir(), f)),
);

// A program folder holding a copy of the program's files (without debug sections, to keep them small).
function layOut(dir, program) {
  fs.mkdirSync(dir, { recursive: true });
  for (const f of PROGRAM_FILES) {
    execFileSync("objcopy", ["--strip-debug", f === "pelnira" ? program : path.join(buildDir(), f), path.join(dir, f)]);
    fs.chmodSync(path.join(dir, f), 0o755);
  }
}

// What an installer leaves beside the program: the list of the files it placed.
function writeManifest(dir, version, files) {
  fs.writeFileSync(path.join(dir, ".pelnira-install.json"), JSON.stringify({ version, files, folders: [] }));
}

// The user's files in the program's folder and beside it, one folder named like an updater's.
const USER_FILES = {
  "Pelnira/tax-return.pdf": "numbers",
  "Pelnira/photos/beach.jpg": "sand",
  "Pelnira.old/keep.txt": "not the updater's",
};

function putUserFiles(root) {
  for (const [name, text] of Object.entries(USER_FILES)) {
    fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    fs.writeFileSync(path.join(root, name), text);
  }
}

function assertUserFiles(root) {
  for (const [name, text] of Object.entries(USER_FILES)) assert.equal(fs.readFileSync(path.join(root, name), "utf8"), text, name);
}

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), `${runNamed("pelnira-update")}-`));
  const next = path.join(work, "next");
  layOut(next, path.join(buildDir(), "tests", "pelnira-next-version"));
  packageFile = path.join(work, "update.tar.gz");
  execFileSync("tar", ["--format=ustar", "-czf", packageFile, "-C", next, ...PROGRAM_FILES]);
  browser = await startBrowser();
});

after(async () => {
  await browser?.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

async function startInstalled(name, serviceArgs) {
  const root = fs.mkdtempSync(path.join(work, `${name}-`));
  const installDir = path.join(root, "Pelnira");
  layOut(installDir, path.join(buildDir(), "pelnira"));
  writeManifest(installDir, "0.23.0", PROGRAM_FILES);
  putUserFiles(root);
  const program = await startProgram({
    root,
    program: path.join(installDir, "pelnira"),
    serviceArgs: ["--update-package", packageFile, "--update-version", "0.99.0", ...serviceArgs],
    updater: true,
  });
  return { program, installDir, root };
}

test("an offered update is downloaded with progress, verified, installed, and the program restarts as it", async () => {
  const { program, installDir, root } = await startInstalled("good", []);
  const before = fs.readFileSync(path.join(installDir, "pelnira"));
  const page = await browser.context.newPage();
  try {
    await page.goto(program.url);
    const dialog = page.getByRole("dialog");
    await dialog.getByText("Update Available").waitFor();
    await dialog.getByText("v0.99.0").waitFor();

    // The stand-in sends the package in paced pieces: the percentage is seen moving.
    await page.evaluate(() => {
      window.__pcts = [];
      new MutationObserver(() => {
        const m = document.body.textContent.match(/Downloading (\d+)%/);
        if (m && window.__pcts.at(-1) !== Number(m[1])) window.__pcts.push(Number(m[1]));
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await dialog.getByRole("button", { name: "Update now" }).click();
    const next = await program.nextUrl(program.url);
    const pcts = await page.evaluate(() => window.__pcts).catch(() => []);
    assert.ok(pcts.length >= 3, `progress seen: ${pcts}`);
    assert.ok(pcts.every((p, i) => i === 0 || p >= pcts[i - 1]), `progress only grows: ${pcts}`);

    // The same process runs the new version now, from the same folder.
    await page.goto(next.url);
    await page.getByRole("button", { name: "Sign in with browser" }).waitFor();
    assert.deepEqual(await nativeCall(page, next.token, "plugin:app|version"), { id: 1, ok: "0.99.0" });
    assert.notDeepEqual(fs.readFileSync(path.join(installDir, "pelnira")), before);
    // The page the new version serves is its own: its script carries the new version.
    assert.match(
      await page.evaluate(async () => (await fetch(document.querySelector("script[type=module]").src)).text()),
      /[`'"]0\.99\.0[`'"]/,
    );

    // The previous version went once the new one had started, and nothing else did; nothing is
    // offered any more.
    await waitFor("the previous version's folder to go", () => !fs.existsSync(path.join(installDir, ".pelnira-previous")));
    assert.equal(fs.existsSync(path.join(installDir, ".pelnira-update")), false);
    assertUserFiles(root);
    assert.equal(JSON.parse(fs.readFileSync(path.join(installDir, ".pelnira-install.json"), "utf8")).version, "0.99.0");
    assert.equal(await page.getByRole("dialog").count(), 0);
  } finally {
    await page.close();
    await program.stop();
  }
});

test("a tampered package is refused with the message and the running version stays", async () => {
  const { program, installDir, root } = await startInstalled("tampered", ["--update-tamper"]);
  const before = fs.readFileSync(path.join(installDir, "pelnira"));
  const listing = fs.readdirSync(installDir).sort();
  const page = await browser.context.newPage();
  try {
    await page.goto(program.url);
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("button", { name: "Update now" }).click();
    await dialog.getByText("Update failed: the update's signature does not match its contents").waitFor({ timeout: 30000 });
    await dialog.getByRole("button", { name: "Retry" }).waitFor();
    assert.deepEqual(await nativeCall(page, program.token, "plugin:app|version"), { id: 1, ok: "0.23.0" });
    assert.deepEqual(fs.readFileSync(path.join(installDir, "pelnira")), before);
    assert.deepEqual(fs.readdirSync(installDir).sort(), listing);
    assertUserFiles(root);
    assert.match(program.readLog(), /\[updater\] update 0\.99\.0 not installed: the update's signature does not match/);
  } finally {
    await page.close();
    await program.stop();
  }
});
