// A newcomer's first runs, as the README tells them: scripts/run on the built tree, headless,
// with no browser it can open. Each run and its browser live in a network namespace this test
// made for itself (loopback, and a default gateway that forwards nothing, as a machine has one), so
// the tunnel's device, routes and the local relay meet nobody else's.
// As root: sign-in through the copied address, connect to the local relay, ping through the
// tunnel, disconnect; the page notices the run ending; the next run is still signed in, and a
// killed run's relay is removed by the next. As an ordinary user the connect says it needs root.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { startBrowser, waitFor } from "./harness.mjs";

const SOURCE = path.resolve(import.meta.dirname, "..", "..");
const RESULTS = path.join(import.meta.dirname, "test-results");
const NOBODY = 65534;
const isRoot = process.getuid?.() === 0;
const skip = isRoot ? false : "scripts/run in a namespace of its own needs root";
// A first run of scripts/run on a built tree checks the packages and the build before it starts.
const RUN_START_MS = 240_000;

let counter = 0;
const made = [];

function sh(cmd, args) {
  return execFileSync(cmd, args, { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
}

/**
 * A network namespace of this test's own, loopback up, with a default gateway as a machine has
 * one: a second namespace of the test's that forwards nothing.
 */
function makeNamespace() {
  const name = `pelnira-nc-${process.pid}-${counter++}`;
  const gateway = `${name}-gw`;
  for (const ns of [name, gateway]) {
    sh("ip", ["netns", "add", ns]);
    made.push(ns);
    sh("ip", ["-n", ns, "link", "set", "lo", "up"]);
  }
  const veth = `pnc${process.pid % 100000}${counter}`;
  sh("ip", ["-n", name, "link", "add", veth, "type", "veth", "peer", "name", `${veth}g`, "netns", gateway]);
  for (const [ns, args] of [
    [name, ["addr", "add", "192.0.2.2/24", "dev", veth]],
    [name, ["link", "set", veth, "up"]],
    [gateway, ["addr", "add", "192.0.2.1/24", "dev", `${veth}g`]],
    [gateway, ["link", "set", `${veth}g`, "up"]],
    [name, ["route", "add", "default", "via", "192.0.2.1"]],
  ])
    sh("ip", ["-n", ns, ...args]);
  return name;
}

const namespaces = () => sh("ip", ["netns", "list"]).split("\n").map((l) => l.split(" ")[0]);

/** A user's folders and a PATH whose xdg-open finds no browser (or, with `follow`, acts as one). */
function makeUser({ follow = false, owner = 0 } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "pelnira-newcomer-"));
  // A temporary folder of its own too: the machine's may not take every user's files.
  const dirs = ["home", "data", "run", "config", "bin", "tmp"];
  for (const d of dirs) fs.mkdirSync(path.join(root, d), { mode: 0o700 });
  const opener = follow
    ? `#!/bin/sh\nexec curl -s -L -o /dev/null "$1"\n`
    : `#!/bin/sh\necho "xdg-open: no method available for opening '$1'" >&2\nexit 3\n`;
  fs.writeFileSync(path.join(root, "bin", "xdg-open"), opener, { mode: 0o755 });
  if (owner) {
    for (const p of [root, ...[...dirs, "bin/xdg-open"].map((d) => path.join(root, d))])
      fs.chownSync(p, owner, owner);
  }
  const env = { ...process.env };
  for (const name of ["DISPLAY", "WAYLAND_DISPLAY", "PELNIRA_API_URL", "PELNIRA_WEBSITE_URL", "PELNIRA_SIM_ROOT"]) delete env[name];
  Object.assign(env, {
    HOME: path.join(root, "home"),
    XDG_DATA_HOME: path.join(root, "data"),
    XDG_RUNTIME_DIR: path.join(root, "run"),
    XDG_CONFIG_HOME: path.join(root, "config"),
    TMPDIR: path.join(root, "tmp"),
    PELNIRA_HEADLESS: "1",
    PATH: `${path.join(root, "bin")}:${process.env.PATH}`,
  });
  return { root, env, log: path.join(root, "data", "com.pelnira.app", "logs", "run.log") };
}

/** scripts/run in `ns` as Ctrl-C would end it: the whole process group gets the signal. */
function startRun(ns, user, { uid = 0 } = {}) {
  const argv = [`--net=/var/run/netns/${ns}`, "--"];
  if (uid) argv.push("setpriv", `--reuid=${uid}`, `--regid=${uid}`, "--clear-groups", "--");
  argv.push(path.join(SOURCE, "scripts", "run"));
  const child = spawn("nsenter", argv, { cwd: SOURCE, env: user.env, detached: true, stdio: ["ignore", "pipe", "pipe"] });
  // nsenter and setpriv exec the script: this pid names the run's relay.
  made.push(`pelnira-run-${child.pid}`);
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  return {
    output: () => output,
    /** The first match of `re` in what the run printed. */
    line: (re, what, ms = RUN_START_MS) =>
      waitFor(what, () => {
        const m = re.exec(output);
        if (m) return m;
        if (child.exitCode !== null) throw new Error(`scripts/run ended before ${what}:\n${output}`);
        return null;
      }, ms),
    /** How it ended by itself, within 30 s. */
    ended: () =>
      Promise.race([exited, new Promise((_, reject) => setTimeout(() => reject(new Error(`still running:\n${output}`)), 30_000).unref())]),
    async stop(signal = "SIGINT") {
      if (child.exitCode === null && child.signalCode === null) process.kill(-child.pid, signal);
      const timer = setTimeout(() => process.kill(-child.pid, "SIGKILL"), 30_000);
      const end = await exited;
      clearTimeout(timer);
      return end;
    },
  };
}

/** Chromium inside the namespace, where the page's loopback address is. */
async function browserIn(ns, root) {
  const wrapper = path.join(root, "chromium-in-namespace");
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec nsenter --net=/var/run/netns/${ns} /usr/bin/chromium "$@"\n`, { mode: 0o755 });
  return startBrowser({ executablePath: wrapper });
}

const pageAddress = /Open Pelnira's page in a browser on this computer: (\S+)/;

before(() => fs.mkdirSync(RESULTS, { recursive: true }));

// Whatever a failed test left: its namespaces, and a relay of its runs with its wireguard-go.
after(() => {
  for (const ns of made) {
    if (!namespaces().includes(ns)) continue;
    for (const pid of sh("ip", ["netns", "pids", ns]).split(/\s+/).filter(Boolean)) process.kill(Number(pid), "SIGKILL");
    sh("ip", ["netns", "del", ns]);
  }
});

test("as root: sign in through the shown address, connect to the local relay, and stay signed in", { skip }, async () => {
  const ns = makeNamespace();
  const user = makeUser();
  let run = startRun(ns, user);
  const browser = await browserIn(ns, user.root);
  try {
    const url = (await run.line(pageAddress, "the page's address"))[1];
    const [, relayIf, relayNs] = await run.line(/wireguard-go (\S+) in namespace (\S+)\)/, "the local relay");
    const page = await browser.context.newPage();
    await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(url).origin });
    await page.goto(url);

    // No browser can be opened here: the waiting screen says so and shows the address to copy.
    await page.getByRole("button", { name: "Sign in with browser" }).click();
    await page.getByText("Could not open browser: xdg-open failed (exit code 3): xdg-open: no method available for opening '…'").waitFor();
    await page.getByText("Open this address in a browser on this computer to sign in:").waitFor();
    await page.getByRole("button", { name: "Copy" }).click();
    await page.getByRole("button", { name: "Copied" }).waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(copied, await page.getByTestId("sign-in-address").innerText());
    const state = new URL(copied).searchParams.get("state");
    assert.equal(state?.length, 43);
    await page.screenshot({ path: path.join(RESULTS, "newcomer-sign-in-address.png") });
    const tab = await browser.context.newPage();
    await tab.goto(copied); // the stand-in website sends it on to the program's loopback callback
    await tab.close();

    await page.getByText("Choose your language").waitFor({ timeout: 20_000 });
    await page.getByRole("button", { name: "English" }).click();
    // The stand-in game that scripts/run lays out is found.
    const onboarding = page.locator('[data-overlay="game-detection"]');
    await onboarding.getByText("Games found").waitFor({ timeout: 20_000 });
    await onboarding.getByRole("button", { name: "Continue" }).click();

    await page.getByRole("button", { name: "or choose your own server to connect" }).click();
    const relay = page.getByTestId("server-row").filter({ hasText: "local-1" });
    await relay.getByRole("button", { name: "Connect", exact: true }).click();
    await page.getByText("Connected — local-1").waitFor({ timeout: 30_000 });
    const handshakes = sh("wg", ["show", relayIf, "latest-handshakes"]).trim().split(/\s+/);
    assert.ok(Number(handshakes[1]) > 0, `the relay's handshake: ${handshakes}`);
    // Through the tunnel: the relay's own address and the demo target behind it.
    for (const target of ["10.99.0.2", "198.51.100.7"]) {
      sh("nsenter", [`--net=/var/run/netns/${ns}`, "ping", "-c", "2", "-i", "0.2", "-W", "2", "-I", "pelnira-tunnel", target]);
    }
    await page.getByRole("button", { name: "Disconnect" }).click();
    await page.getByText("Not connected").waitFor({ timeout: 15_000 });
    assert.equal(fs.readFileSync(user.log, "utf8").includes(state), false, "the sign-in state must not be logged");
    assert.equal(fs.statSync(user.log).mode & 0o777, 0o600);
    const kept = path.join(user.root, "data", "pelnira-dev-service", "state.json");
    assert.equal(fs.statSync(kept).mode & 0o777, 0o600);

    // Ctrl-C: the relay goes, and the open page says the program went and where its address is.
    await run.stop();
    assert.ok(!namespaces().includes(relayNs), `${relayNs} is still there`);
    assert.equal(fs.existsSync(`/var/run/wireguard/${relayIf}.sock`), false);
    await page.getByText("Pelnira has stopped or restarted, so this page is no longer connected.", { exact: false }).waitFor();
    await page.getByText(path.join(user.root, "run", "com.pelnira.app", "page-url")).waitFor();

    // The next run: still signed in. Killed outright, it leaves its relay behind...
    run = startRun(ns, user);
    const next = (await run.line(pageAddress, "the second run's page address"))[1];
    const [, , killedNs] = await run.line(/wireguard-go (\S+) in namespace (\S+)\)/, "the second run's relay");
    await page.goto(next);
    await page.getByText("Not connected").waitFor({ timeout: 20_000 });
    assert.equal(await page.getByRole("button", { name: "Sign in with browser" }).count(), 0);
    // Started again meanwhile, it hands over and says where the running page is.
    const again = startRun(ns, user);
    await again.line(/Pelnira is already running: open (\S+) in a browser\./, "the hand-over's words", 60_000);
    assert.ok(again.output().includes(`open ${next} in a browser.`), again.output());
    assert.deepEqual(await again.ended(), { code: 0, signal: null });
    await run.stop("SIGKILL");
    assert.ok(namespaces().includes(killedNs));

    // ...which the run after it finds and removes first.
    run = startRun(ns, user);
    await run.line(new RegExp(`removing the local relay of an earlier run .*\\(${killedNs}\\)`), "the stale relay's removal");
    await waitFor("the stale relay to go", () => !namespaces().includes(killedNs));
  } finally {
    await browser.stop();
    await run.stop();
    fs.rmSync(user.root, { recursive: true, force: true });
  }
});

test("as an ordinary user the connect says that connecting needs root", { skip }, async () => {
  const ns = makeNamespace();
  const user = makeUser({ follow: true, owner: NOBODY });
  const run = startRun(ns, user, { uid: NOBODY });
  const browser = await browserIn(ns, user.root);
  try {
    const url = (await run.line(pageAddress, "the page's address"))[1];
    await run.line(/Not root: the program runs, but connecting needs root/, "the note on root");
    const page = await browser.context.newPage();
    await page.goto(url);
    await page.getByRole("button", { name: "Sign in with browser" }).click();
    await page.getByText("Choose your language").waitFor({ timeout: 20_000 });
    await page.getByRole("button", { name: "English" }).click();
    const onboarding = page.locator('[data-overlay="game-detection"]');
    await onboarding.getByRole("button", { name: "Continue" }).click({ timeout: 20_000 });
    await page.getByRole("button", { name: "or choose your own server to connect" }).click();
    await page.getByTestId("server-row").filter({ hasText: "ist-1" }).getByRole("button", { name: "Connect", exact: true }).click();
    const toast = page.locator('[role="alert"]').first();
    await toast.waitFor({ timeout: 15_000 });
    assert.match(await toast.innerText(), /^Connecting needs root: start Pelnira as root, then connect again\. \(.*needs root.*\)$/);
    await page.getByText("Not connected").waitFor();
  } finally {
    await browser.stop();
    await run.stop();
    fs.rmSync(user.root, { recursive: true, force: true });
  }
});
