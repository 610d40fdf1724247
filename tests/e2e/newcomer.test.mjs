// A newcomer's first runs, as the README tells them: scripts/run on the built tree, headless,
// with no browser it can open. Each run and its browser live in a network namespace this test
// made for itself (loopback, and a default gateway that forwards nothing, as a machine has one), so
// the tunnel's device, routes and the local world meet nobody else's.
// As root: sign-in through the copied address; the relays' pings as their links make them; the
// demo game direct; the match test; Connect on the best relay, and the demo game through it
// while a copy elsewhere stays direct; disconnect; the stand-in's answer to "Check for updates";
// the terminal shows the run's log but the relays' banners; the page notices the run ending and
// nothing of it is left; the next run is still signed in and has nothing to build, and a killed
// run's world is removed by the next, which offers this tree's later version as an update. With
// sudo -E for a user, the run's files are the user's, its stand-in and program are the user, and
// the user's demo game goes through the relay. As an ordinary user the connect says it needs root.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { runNamed, startBrowser, waitFor } from "./harness.mjs";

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
  const name = runNamed(`pelnira-nc-${process.pid}-${counter++}`);
  const gateway = `${name}-gw`;
  for (const ns of [name, gateway]) {
    sh("ip", ["netns", "add", ns]);
    made.push(ns);
    sh("ip", ["-n", ns, "link", "set", "lo", "up"]);
  }
  const veth = `pnc${process.pid % 100000}${counter}`;
  sh("ip", ["-n", name, "link", "add", veth, "type", "veth", "peer", "name", `${veth}g`, "netns", gateway]);
  // No IPv6 link-local addresses: the kernel adds them a moment after the link comes up, which
  // would set the before-and-after comparison of the namespace's routes racing with it.
  for (const [ns, args] of [
    [name, ["link", "set", veth, "addrgenmode", "none"]],
    [gateway, ["link", "set", `${veth}g`, "addrgenmode", "none"]],
    [name, ["addr", "add", "192.0.2.2/24", "dev", veth]],
    [name, ["link", "set", veth, "up"]],
    [gateway, ["addr", "add", "192.0.2.1/24", "dev", `${veth}g`]],
    [gateway, ["link", "set", `${veth}g`, "up"]],
    [name, ["route", "add", "default", "via", "192.0.2.1"]],
  ])
    sh("ip", ["-n", ns, ...args]);
  return name;
}

/** A file's text, or "" when it cannot be read (a process that has just ended, say). */
function readOr(file) {
  try {
    return fs.readFileSync(file, "utf8");
  } catch {
    return "";
  }
}

const namespaces = () => sh("ip", ["netns", "list"]).split("\n").map((l) => l.split(" ")[0]);

/** A user's folders and a PATH whose xdg-open finds no browser (or, with `follow`, acts as one). */
function makeUser({ follow = false, owner = 0 } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `${runNamed("pelnira-newcomer")}-`));
  // A temporary folder of its own too: the machine's may not take every user's files.
  const dirs = ["home", "data", "run", "config", "bin", "tmp"];
  for (const d of dirs) fs.mkdirSync(path.join(root, d), { mode: 0o700 });
  const opener = follow
    ? `#!/bin/sh\nexec curl -s -L -o /dev/null "$1"\n`
    : `#!/bin/sh\nfor b in www-browser links2 elinks links lynx w3m; do echo "/usr/bin/xdg-open: 882: $b: not found" >&2; done\n` +
      `echo "xdg-open: no method available for opening '$1'" >&2\nexit 3\n`;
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

/**
 * A user of this test's own (useradd), the owner of makeUser's folders, with what sudo -E leaves
 * in the environment; `remove` deletes the account.
 */
function makeThrowawayUser() {
  // The name a killed run's account is known by to the native tests, which remove it.
  const name = `pnrt${process.pid}x${counter++}`;
  const user = makeUser();
  sh("useradd", ["--no-create-home", "--home-dir", path.join(user.root, "home"), "--shell", "/usr/sbin/nologin", "--user-group", name]);
  const uid = Number(sh("id", ["-u", name]));
  const gid = Number(sh("id", ["-g", name]));
  sh("chown", ["-R", `${uid}:${gid}`, user.root]);
  Object.assign(user.env, { SUDO_UID: String(uid), SUDO_GID: String(gid), SUDO_USER: name, USER: name, LOGNAME: name });
  const remove = async () => {
    // A process of theirs that is still ending holds the account a moment longer.
    await waitFor(`userdel ${name}`, () => {
      try {
        sh("userdel", [name]);
        return true;
      } catch {
        return false;
      }
    }, 10_000);
  };
  return { ...user, name, uid, gid, remove };
}

/** A game of this run's own: no other run's connect finds its process. */
const ownGame = () => `game-${process.pid}-${crypto.randomBytes(4).toString("hex")}.exe`;

/** scripts/run in `ns` as Ctrl-C would end it: the whole process group gets the signal. */
function startRun(ns, user, { uid = 0, env = {} } = {}) {
  const argv = [`--net=/var/run/netns/${ns}`, "--"];
  if (uid) argv.push("setpriv", `--reuid=${uid}`, `--regid=${uid}`, "--clear-groups", "--");
  argv.push(path.join(SOURCE, "scripts", "run"));
  const child = spawn("nsenter", argv, { cwd: SOURCE, env: { ...user.env, ...env }, detached: true, stdio: ["ignore", "pipe", "pipe"] });
  // nsenter and setpriv exec the script: this pid names the run's world.
  made.push(`pelnira-run-${child.pid}`);
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  return {
    pid: child.pid,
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
const gameLine = /the demo game: "(.+)" \(Connect/;
const relayLines = /relay (\S+): wireguard-go (\S+) in namespace (\S+), at (\S+) \(tunnel (\d+\.\d+\.\d+)\.0\/24\)/g;

/** The world a run printed: its relays by slug and the demo game's path. */
async function worldOf(run) {
  const game = (await run.line(gameLine, "the local world"))[1];
  const relays = {};
  for (const [, slug, wg, ns, address, tunnel] of run.output().matchAll(relayLines)) relays[slug] = { wg, ns, address, tunnel };
  return { game, relays };
}

/** What the network namespace `ns` holds that a run could leave behind. */
function traces(ns) {
  return ["link", "route show table all", "rule"].map((what) => sh("ip", ["-n", ns, ...what.split(" ")]).replace(/^\d+: /gm, ""));
}

/** The demo game `exe` started in `ns` (by `player`, else root) until it has printed three reports: their figures. */
async function playGame(ns, exe, player) {
  const as = player ? ["setpriv", `--reuid=${player.uid}`, `--regid=${player.gid}`, "--init-groups", "--"] : [];
  const child = spawn("nsenter", [`--net=/var/run/netns/${ns}`, ...as, exe], { stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (out += d));
  try {
    const reports = await waitFor(`three reports of ${exe}`, () => {
      if (child.exitCode !== null) throw new Error(`the demo game ended:\n${out}`);
      const lines = out.split("\n").filter((l) => /^round trip .*\n?$/.test(l));
      return lines.length >= 3 ? lines.slice(0, 3) : null;
    }, 15_000);
    const figures = reports.map((l) => {
      const m = /^round trip median (\d+\.\d) ms, p99 (\d+\.\d) ms, loss (\d+\.\d)% of (\d+); the server saw (\d+\.\d+\.\d+\.\d+):\d+$/.exec(l);
      assert.ok(m, `a report of the demo game: ${l}`);
      return { median: Number(m[1]), p99: Number(m[2]), loss: Number(m[3]), sent: Number(m[4]), seen: m[5] };
    });
    // A second's worth of datagrams each, at 128 a second (a busy machine may shift a few).
    assert.ok(Math.abs(figures.reduce((sum, f) => sum + f.sent, 0) - 3 * 128) <= 24, out);
    const medians = figures.map((f) => f.median).sort((a, b) => a - b);
    return { median: medians[1], seen: [...new Set(figures.map((f) => f.seen))], out };
  } finally {
    child.kill("SIGTERM");
  }
}

before(() => fs.mkdirSync(RESULTS, { recursive: true }));

// Whatever a failed test left: its namespaces, and the worlds of its runs with their processes.
after(() => {
  const worlds = namespaces().filter((ns) => made.some((m) => ns.startsWith(`${m}-`)));
  for (const ns of [...worlds, ...made]) {
    if (!namespaces().includes(ns)) continue;
    for (const pid of sh("ip", ["netns", "pids", ns]).split(/\s+/).filter(Boolean)) process.kill(Number(pid), "SIGKILL");
    sh("ip", ["netns", "del", ns]);
  }
});

test("as root: sign in, see the relays' pings, match test, the demo game through the best relay, and nothing left", { skip }, async () => {
  const ns = makeNamespace();
  const before = traces(ns);
  const user = makeUser();
  const exe = ownGame();
  user.env.PELNIRA_GAME_EXE = exe;
  let run = startRun(ns, user);
  const browser = await browserIn(ns, user.root);
  try {
    const url = (await run.line(pageAddress, "the page's address"))[1];
    const world = await worldOf(run);
    assert.deepEqual(Object.keys(world.relays).sort(), ["fra-1", "ist-1", "sof-1"]);
    assert.equal(path.basename(world.game), exe);
    const page = await browser.context.newPage();
    await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(url).origin });
    await page.goto(url);

    // No browser can be opened here: the waiting screen says so in one sentence, with the
    // opener's last word, and shows the address to copy.
    await page.getByRole("button", { name: "Sign in with browser" }).click();
    await page.getByText("Could not open a browser on this computer: xdg-open: no method available for opening '…'", { exact: true }).waitFor();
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

    // The demo game that scripts/run lays out is found; the language gate waits under the scan.
    const onboarding = page.locator('[data-overlay="game-detection"]');
    await onboarding.getByText("Games found").waitFor({ timeout: 20_000 });
    await onboarding.getByRole("button", { name: "Continue" }).click();
    await onboarding.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "English" }).click();

    // The rows in the order of their links: ist-1 (10 ms), sof-1 (16 ms), fra-1 (82 ms). Each
    // row's figure is one echo: one lost, or delayed on a busy machine, is measured again with
    // Refresh.
    await page.getByRole("button", { name: "or choose your own server to connect" }).click();
    const rows = page.getByTestId("server-row");
    const refresh = page.getByRole("button", { name: "Refresh servers" });
    const expected = ["ist-1", "sof-1", "fra-1"];
    let shown;
    await waitFor("the relays' pings in the order of their links", async () => {
      const list = await rows.evaluateAll((els) =>
        els.map((r) => [r.querySelector("span.truncate")?.innerText, r.querySelector('[data-testid="server-ping"]')?.innerText]),
      );
      shown = { slugs: list.map(([slug]) => slug), figures: list.map(([, ping]) => Number(/^(\d+) ms$/.exec(ping ?? "")?.[1] ?? NaN)) };
      const [ist, sof, fra] = shown.figures;
      if (JSON.stringify(shown.slugs) === JSON.stringify(expected) && ist >= 9 && sof >= 15 && fra >= 80) return true;
      if (shown.figures.some((f) => f > 0) && (await refresh.isEnabled())) await refresh.click();
      return false;
    }, 60_000).catch((e) => assert.fail(`${e.message}: ${JSON.stringify(shown)}`));
    const best = rows.filter({ hasText: "ist-1" });
    await best.getByText("best", { exact: true }).waitFor();
    await page.screenshot({ path: path.join(RESULTS, "newcomer-relays.png") });

    // The demo game, not connected: straight to the game server over the slower path.
    const direct = await playGame(ns, world.game);
    assert.deepEqual(direct.seen, ["10.200.0.1"], direct.out);
    assert.ok(direct.median >= 55, direct.out);

    // The match test ranks the relays by their routes (sof-1 20 ms, ist-1 28, fra-1 84; direct
    // 58); a test spoilt by a busy moment is run again.
    const cards = page.getByTestId("server-card");
    const wanted = [["srv-sof-1", "tunnel_faster"], ["srv-ist-1", "tunnel_faster"], ["srv-fra-1", "tunnel_slower"]];
    let directMs;
    let ranked;
    for (let attempt = 1; ; attempt++) {
      await page.getByPlaceholder("connect 51.124.1.2:27015").fill("connect 198.51.100.7:27015");
      await page.getByRole("button", { name: "Test server", exact: true }).click();
      await page.getByText("Test results", { exact: true }).waitFor({ timeout: 40_000 });
      directMs = Number(/^(\d+\.\d) ms$/.exec(await page.getByTestId("direct-ms").innerText())?.[1]);
      ranked = await waitFor("the relays' estimates", async () => {
        const read = await cards.evaluateAll((els) =>
          els.map((c) => [c.getAttribute("data-server"), c.getAttribute("data-recommendation"), c.querySelector('[data-testid="end-to-end"]')?.innerText]),
        );
        return read.length === 3 && read.every(([, , e2e]) => /^\d+\.\d ms$/.test(e2e ?? "")) ? read : null;
      });
      const held = JSON.stringify(ranked.map(([id, rec]) => [id, rec])) === JSON.stringify(wanted) && directMs >= 55;
      if (held || attempt === 3) break;
      await page.getByRole("button", { name: "Discard" }).click();
    }
    assert.ok(directMs >= 55, `direct ${directMs}`);
    assert.deepEqual(ranked.map(([id, rec]) => [id, rec]), wanted, `direct ${directMs} ms; ${JSON.stringify(ranked)}`);
    await cards.first().getByText("Recommended", { exact: true }).waitFor();
    assert.notEqual(await page.getByTestId("direct-card").getAttribute("data-dimmed"), null);
    await page.screenshot({ path: path.join(RESULTS, "newcomer-match-test.png") });
    await page.getByRole("button", { name: "Discard" }).click();
    await page.getByTestId("match-overlay").waitFor({ state: "detached" });

    // "best" connects; the demo game from its path goes through the relay, from the tunnel's
    // range and faster, while a copy of it elsewhere stays direct.
    await best.getByRole("button", { name: "Connect", exact: true }).click();
    await page.getByText("Connected — ist-1").waitFor({ timeout: 30_000 });
    const relay = world.relays["ist-1"];
    const handshakes = sh("wg", ["show", relay.wg, "latest-handshakes"]).trim().split(/\s+/);
    assert.ok(Number(handshakes[1]) > 0, `the relay's handshake: ${handshakes}`);
    // The run's processes here (the browser's aside), and the redirect's links the program holds.
    const runPids = sh("ip", ["netns", "pids", ns]).split(/\s+/).filter(Boolean).map(Number)
      .filter((pid) => !/chrom/.test(readOr(`/proc/${pid}/cmdline`)));
    const programPid = runPids.find((pid) => readOr(`/proc/${pid}/comm`).trim() === "pelnira");
    const fdinfo = `/proc/${programPid}/fdinfo`;
    const held = fs.readdirSync(fdinfo).map((fd) => Number(/^link_id:\s+(\d+)$/m.exec(readOr(`${fdinfo}/${fd}`))?.[1])).filter(Boolean);
    const links = JSON.parse(sh("bpftool", ["-j", "link", "list"])).map((l) => l.id);
    assert.ok(held.length > 0 && held.every((id) => links.includes(id)), `the program's links ${held}, the system's ${links}`);
    const tunneled = await playGame(ns, world.game);
    assert.deepEqual(tunneled.seen, [`${relay.tunnel}.2`], tunneled.out);
    assert.ok(tunneled.median < direct.median, `through ist-1 ${tunneled.median} ms, direct ${direct.median} ms`);
    const elsewhere = path.join(user.root, "elsewhere", exe);
    fs.mkdirSync(path.dirname(elsewhere));
    fs.copyFileSync(world.game, elsewhere);
    fs.chmodSync(elsewhere, 0o755);
    assert.deepEqual((await playGame(ns, elsewhere)).seen, ["10.200.0.1"]);
    await page.getByRole("button", { name: "Disconnect" }).click();
    await page.getByText("Not connected").waitFor({ timeout: 15_000 });

    // The program asks the run's stand-in for updates, which has none to offer.
    await page.getByRole("link", { name: "Settings" }).click();
    await page.getByRole("button", { name: "Check for updates" }).click();
    await page.getByText("You're up to date.").waitFor();
    await page.getByRole("link", { name: "Dashboard" }).click();

    // The terminal follows the log, the program's lines and the stand-in's, but for wireguard-go's
    // boxed banner, once per relay, which stays in the log.
    const banner = "Running wireguard-go is not required";
    const logged = fs.readFileSync(user.log, "utf8");
    assert.equal(logged.split(banner).length - 1, 3, logged.slice(0, 2000));
    assert.equal(run.output().includes(banner), false, run.output());
    for (const line of ["pelnira-dev-service listening on", "[lib] no display: page address written to", "[api] GET"])
      assert.ok(run.output().includes(line), `${line}\n${run.output()}`);
    assert.equal(fs.readFileSync(user.log, "utf8").includes(state), false, "the sign-in state must not be logged");
    assert.equal(fs.statSync(user.log).mode & 0o777, 0o600);
    const kept = path.join(user.root, "data", "pelnira-dev-service", "state.json");
    assert.equal(fs.statSync(kept).mode & 0o777, 0o600);

    // Ctrl-C: nothing of the run is left, and the open page says the program went and where its
    // address is.
    const firstPid = run.pid;
    const end = await run.stop();
    // How the run ended and what it printed last, for a world that stayed.
    const ending = `${JSON.stringify(end)}\n${run.output().slice(-4000)}`;
    // It ended by itself, as its INT trap ends it, not by the stop's kill.
    assert.deepEqual(end, { code: 130, signal: null }, ending);
    assert.deepEqual(namespaces().filter((n) => n.startsWith(`pelnira-run-${firstPid}`)), [], ending);
    assert.deepEqual(traces(ns), before);
    assert.deepEqual(fs.readdirSync("/var/run/wireguard").filter((f) => f.startsWith(`pnr${firstPid}`)), []);
    // The crash monitor ends once it reads the program's end; an ended process that its new
    // parent has not reaped yet (state Z) is gone all the same.
    const alive = (pid) => !["", "Z"].includes(/^\d+ \(.*\) (\S)/s.exec(readOr(`/proc/${pid}/stat`))?.[1] ?? "");
    await waitFor("the run's processes to end", () => !runPids.some(alive), 5000).catch(() => {});
    const left = runPids.filter(alive);
    assert.deepEqual(left, [], `processes of the run are left: ${left.map((pid) => readOr(`/proc/${pid}/cmdline`).replace(/\0/g, " "))}`);
    // The kernel frees a link whose last descriptor closed in a work item of its own, a moment
    // after the process is gone.
    const stillThere = () => {
      const remaining = JSON.parse(sh("bpftool", ["-j", "link", "list"])).map((l) => l.id);
      return held.filter((id) => remaining.includes(id));
    };
    await waitFor("the program's BPF links to go", () => stillThere().length === 0, 5000).catch(() => {});
    assert.deepEqual(stillThere(), []);
    await page.getByText("Pelnira has stopped or restarted, so this page is no longer connected.", { exact: false }).waitFor();
    await page.getByText(path.join(user.root, "run", "com.pelnira.app", "page-url")).waitFor();

    // The next run: still signed in, with nothing to build. Killed outright, it leaves its world
    // behind...
    run = startRun(ns, user);
    const next = (await run.line(pageAddress, "the second run's page address"))[1];
    await worldOf(run);
    assert.equal(/building: up to|Re-checking|no work to do/.test(run.output()), false, run.output());
    const killed = run.pid;
    await page.goto(next);
    await page.getByText("Not connected").waitFor({ timeout: 20_000 });
    assert.equal(await page.getByRole("button", { name: "Sign in with browser" }).count(), 0);
    // Started again meanwhile, it hands over and says where the running page is.
    const again = startRun(ns, user);
    await again.line(/Pelnira is already running: open (\S+) in a browser\./, "the hand-over's words", 60_000);
    assert.ok(again.output().includes(`open ${next} in a browser.`), again.output());
    assert.deepEqual(await again.ended(), { code: 0, signal: null });
    await run.stop("SIGKILL");
    assert.ok(namespaces().some((n) => n.startsWith(`pelnira-run-${killed}-`)));

    // ...which the run after it finds and removes first: nothing of it is left. That run offers
    // this tree's program as a later version: the update dialog opens on the page. (Not installed
    // here: it would replace the build's program that the other tests run.)
    run = startRun(ns, user, { env: { PELNIRA_OFFER_UPDATE: "1" } });
    await run.line(new RegExp(`removing the local world of an earlier run .*\\(pelnira-run-${killed}\\)`), "the stale world's removal");
    await worldOf(run);
    assert.deepEqual(namespaces().filter((n) => n.startsWith(`pelnira-run-${killed}`)), []);
    assert.equal(sh("ip", ["-n", ns, "-o", "link"]).includes(`pnr${killed}`), false);
    assert.deepEqual(fs.readdirSync("/var/run/wireguard").filter((f) => f.startsWith(`pnr${killed}`)), []);
    await run.line(/An update to version 0\.99\.0 is offered/, "the offered update");
    await page.goto((await run.line(pageAddress, "the third run's page address"))[1]);
    const offered = page.getByRole("dialog");
    await offered.getByText("Update Available").waitFor({ timeout: 20_000 });
    await offered.getByText("v0.99.0").waitFor();
    await offered.getByRole("button", { name: "Later" }).click();
    await offered.waitFor({ state: "detached" });
  } finally {
    await browser.stop();
    await run.stop();
    fs.rmSync(user.root, { recursive: true, force: true });
  }
});

test("with sudo -E for a user: the run's files are theirs, its stand-in is them, and their demo game goes through the relay", { skip }, async () => {
  const ns = makeNamespace();
  const before = traces(ns);
  const user = makeThrowawayUser();
  user.env.PELNIRA_GAME_EXE = ownGame();
  const wrapperDir = fs.mkdtempSync(path.join(os.tmpdir(), `${runNamed("pelnira-newcomer-browser")}-`));
  try {
    const run = startRun(ns, user);
    const browser = await browserIn(ns, wrapperDir);
    let ending;
    try {
      const url = (await run.line(pageAddress, "the page's address"))[1];
      const world = await worldOf(run);
      assert.ok(world.game.startsWith(path.join(user.root, "data", "com.pelnira.app", "sim") + "/"), world.game);
      const ids = `${user.uid}\t${user.uid}\t${user.uid}\t${user.uid}`;
      for (const comm of ["pelnira-dev-ser", "pelnira"]) {
        const pid = sh("ip", ["netns", "pids", ns]).split(/\s+/).filter(Boolean).find((p) => readOr(`/proc/${p}/comm`).trim() === comm);
        assert.ok(pid, `${comm} runs`);
        assert.match(readOr(`/proc/${pid}/status`), new RegExp(`^Uid:\\t${ids}$`, "m"), comm);
      }
      const page = await browser.context.newPage();
      await page.goto(url);
      await page.getByRole("button", { name: "Sign in with browser" }).click();
      const tab = await browser.context.newPage();
      await tab.goto(await page.getByTestId("sign-in-address").innerText());
      await tab.close();
      const onboarding = page.locator('[data-overlay="game-detection"]');
      await onboarding.getByText("Games found").waitFor({ timeout: 20_000 });
      await onboarding.getByRole("button", { name: "Continue" }).click();
      await page.getByRole("button", { name: "English" }).click();
      await page.getByRole("button", { name: "or choose your own server to connect" }).click();
      await page.getByTestId("server-row").filter({ hasText: "ist-1" }).getByRole("button", { name: "Connect", exact: true }).click();
      await page.getByText("Connected — ist-1").waitFor({ timeout: 30_000 });
      const tunneled = await playGame(ns, world.game, user);
      assert.deepEqual(tunneled.seen, [`${world.relays["ist-1"].tunnel}.2`], tunneled.out);
      await page.getByRole("button", { name: "Disconnect" }).click();
      await page.getByText("Not connected").waitFor({ timeout: 15_000 });
    } finally {
      await browser.stop();
      const end = await run.stop();
      ending = `${JSON.stringify(end)}\n${run.output().slice(-4000)}`;
      assert.deepEqual(end, { code: 130, signal: null }, ending);
    }
    assert.deepEqual(namespaces().filter((n) => n.startsWith(`pelnira-run-${run.pid}`)), [], ending);
    assert.deepEqual(traces(ns), before);
    assert.deepEqual(fs.readdirSync("/var/run/wireguard").filter((f) => f.startsWith(`pnr${run.pid}`)), []);
    // Everything in the user's folders is theirs: what the run wrote, what the program wrote.
    const notTheirs = fs.readdirSync(user.root, { recursive: true }).map((f) => path.join(user.root, f))
      .filter((f) => fs.lstatSync(f).uid !== user.uid);
    assert.deepEqual(notTheirs, []);
    assert.equal(fs.statSync(user.log).uid, user.uid);
  } finally {
    fs.rmSync(wrapperDir, { recursive: true, force: true });
    await user.remove();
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
    const onboarding = page.locator('[data-overlay="game-detection"]');
    await onboarding.getByRole("button", { name: "Continue" }).click({ timeout: 20_000 });
    await onboarding.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "English" }).click();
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
