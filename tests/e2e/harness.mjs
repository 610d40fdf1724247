// Starts the real program headless in a throw-away home, and Debian's Chromium against it.
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const APP_ID = "com.pelnira.app";
const CHROMIUM = process.env.PELNIRA_CHROMIUM ?? "/usr/bin/chromium";

/**
 * `base` with the name of the test command's run after it (scripts/test sets PELNIRA_TEST_RUN):
 * its last stage removes by that name what a killed test left.
 */
export function runNamed(base) {
  const run = process.env.PELNIRA_TEST_RUN;
  return run ? `${base}-${run}` : base;
}

export function buildDir() {
  const dir = process.env.PELNIRA_BUILD_DIR;
  if (!dir) throw new Error("PELNIRA_BUILD_DIR must name the native build folder");
  return dir;
}

export async function waitFor(what, fn, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function readIfExists(file) {
  try {
    return fs.readFileSync(file, "utf8");
  } catch {
    return null;
  }
}

/** The stand-in service, when the build has it; it writes its port to a file once it listens. */
async function startDevService(root, extraArgs = []) {
  const exe = path.join(buildDir(), "pelnira-dev-service");
  if (!fs.existsSync(exe)) return null;
  const portFile = path.join(root, "dev-service-port");
  const child = spawn(...owned(exe, ["--listen", "127.0.0.1:0", "--port-file", portFile, ...extraArgs]), {
    cwd: root,
    stdio: "ignore",
  });
  const port = await waitFor("the stand-in service's port", () => {
    if (child.exitCode !== null) throw new Error("the stand-in service exited early");
    return readIfExists(portFile)?.trim() || null;
  });
  return { url: `http://127.0.0.1:${port}`, child };
}

/**
 * A game of this run's own, as a catalogue entry for the stand-in service. A connect looks for
 * the game by executable name among every running process: no other run's process has this one.
 */
export function uniqueGame() {
  const stem = `game-${process.pid}-${crypto.randomBytes(4).toString("hex")}`;
  return { id: stem, name: `Test Game ${stem.slice(5)}`, status: "active", exeName: `${stem}.exe`, sources: [] };
}

const NOBODY = 65534;

function chownTree(dir, uid) {
  fs.chownSync(dir, uid, uid);
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) chownTree(p, uid);
    else fs.chownSync(p, uid, uid);
  }
}

/** The command line that runs `exe` as the unprivileged user, keeping only `caps`. */
function asNobody(exe, args, caps = []) {
  const keep = caps.length ? [`--inh-caps=${caps.map((c) => `+${c}`).join(",")}`, `--ambient-caps=${caps.map((c) => `+${c}`).join(",")}`] : [];
  return ["setpriv", ["--pdeathsig", "KILL", `--reuid=${NOBODY}`, `--regid=${NOBODY}`, "--clear-groups", ...keep, "--", exe, ...args]];
}

/** As the test's own: it ends with the test process, however that ends (node ends no child of its own). */
function owned(exe, args) {
  return ["setpriv", ["--pdeathsig", "KILL", "--", exe, ...args]];
}

/** A program folder as the installer lays it out: the program, the callout driver, Wintun. */
function installProgram(folder) {
  fs.mkdirSync(path.join(folder, "callout-driver"), { recursive: true });
  const exe = path.join(folder, "pelnira");
  try {
    fs.linkSync(path.join(buildDir(), "pelnira"), exe);
  } catch {
    fs.copyFileSync(path.join(buildDir(), "pelnira"), exe);
    fs.chmodSync(exe, 0o755);
  }
  fs.writeFileSync(path.join(folder, "callout-driver", "ProtonVPN.CalloutDriver.sys"), "driver");
  fs.writeFileSync(path.join(folder, "wintun.dll"), "wintun");
  return exe;
}

/**
/**
 * Runs the program with a fresh home. `settings` seeds "settings.json" before it starts.
 * `installed` runs it from a program folder with the driver and Wintun beside it, so that a
 * connect gets past the driver step; `program` runs another copy of the program (an installed
 * folder the test laid out). `unprivileged` runs it as an ordinary user (with raw sockets only)
 * even when the test runs as root, so that a connect cannot touch this machine's network.
 * `serviceArgs` go to the stand-in service; `apps` replaces its app catalogue (a `uniqueGame()`
 * for a test that runs its game); `updater` points the updater at the stand-in;
 * `browser` makes the stand-in "xdg-open" also follow the sign-in page's redirects the way a
 * browser would; `machineState` lays out the simulated machine; `root` reuses the folders of an
 * earlier run (a restart), which the caller then removes.
 * Returns the page URL and its token, readers of the files the test looks at, and `stop`.
 */
export async function startProgram({
  settings,
  installed = false,
  unprivileged = false,
  program: programFile,
  serviceArgs = [],
  apps,
  updater,
  browser,
  machineState,
  root: givenRoot,
} = {}) {
  const root = givenRoot ?? fs.mkdtempSync(path.join(os.tmpdir(), `${runNamed("pelnira-e2e")}-`));
  const home = path.join(root, "home");
  const dataHome = path.join(root, "data");
  const runtime = path.join(root, "run");
  for (const d of [home, dataHome, runtime]) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  const dataDir = path.join(dataHome, APP_ID);
  fs.mkdirSync(dataDir, { recursive: true });
  const settingsFile = path.join(dataDir, "settings.json");
  if (settings) fs.writeFileSync(settingsFile, JSON.stringify(settings));
  // The simulated Windows machine (registry and the like), when the test lays one out.
  if (machineState) {
    fs.mkdirSync(path.join(dataDir, "sim"), { recursive: true });
    fs.writeFileSync(path.join(dataDir, "sim", "machine-state.json"), JSON.stringify(machineState));
  }

  const scenarioArgs = [];
  if (apps) {
    const scenarioFile = path.join(root, "scenario.json");
    fs.writeFileSync(scenarioFile, JSON.stringify({ apps }));
    scenarioArgs.push("--scenario", scenarioFile);
  }
  const service = await startDevService(root, [...scenarioArgs, ...serviceArgs]);
  // The program opens the browser through xdg-open: this one records the address and, as a
  // browser, follows it when the test asks.
  const openerDir = path.join(root, "bin");
  const openedFile = path.join(root, "opened-urls");
  fs.mkdirSync(openerDir, { recursive: true });
  const follow = browser ? `exec curl -s -L -o /dev/null "$1"\n` : "";
  fs.writeFileSync(path.join(openerDir, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openedFile}'\n${follow}`, {
    mode: 0o755,
  });
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: dataHome,
    XDG_CONFIG_HOME: path.join(root, "config"),
    XDG_RUNTIME_DIR: runtime,
    PELNIRA_HEADLESS: "1",
    // Nothing listens there without the stand-in: the program must still start signed out.
    PELNIRA_API_URL: service?.url ?? "http://127.0.0.1:9",
    // The stand-in's website too, so no sign-in opens the real one.
    PELNIRA_WEBSITE_URL: service?.url ?? "http://127.0.0.1:9",
    PATH: `${openerDir}:${process.env.PATH}`,
    // The start-up path MTU probe stays on this machine.
    PELNIRA_MTU_PROBE_TARGET: "127.0.0.1",
  };
  if (updater && service)
    env.PELNIRA_UPDATER_ENDPOINT = `${service.url}/api/download/updater?target={{target}}-{{arch}}&current_version={{current_version}}`;
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const exe = installed
    ? installProgram(path.join(root, "Program Files", "Pelnira"))
    : (programFile ?? path.join(buildDir(), "pelnira"));
  const drop = unprivileged && process.getuid?.() === 0;
  if (drop) chownTree(root, NOBODY);
  // Raw sockets stay, so the ping sweep measures; creating an adapter does not.
  const [command, args] = drop ? asNobody(exe, [], ["net_raw"]) : owned(exe, []);
  const program = spawn(command, args, {
    cwd: home,
    env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  program.stdout.on("data", (d) => (output += d));
  program.stderr.on("data", (d) => (output += d));
  const exited = new Promise((resolve) => program.once("exit", resolve));

  const urlFile = path.join(runtime, APP_ID, "page-url");
  let url;
  try {
    url = await waitFor("the page-url file", () => {
      if (program.exitCode !== null) throw new Error(`the program exited early:\n${output}`);
      return readIfExists(urlFile)?.trim() || null;
    });
  } catch (e) {
    program.kill("SIGKILL");
    service?.child.kill("SIGKILL");
    throw e;
  }

  const logFile = path.join(dataDir, "logs", "pelnira.log");
  const tokenOf = (u) => new URLSearchParams(new URL(u).hash.slice(1)).get("token");
  return {
    url,
    token: tokenOf(url),
    root,
    output: () => output,
    readMachineState: () => JSON.parse(readIfExists(path.join(dataDir, "sim", "machine-state.json")) ?? "{}"),
    /** After a restart in place (same process): the new page address, once it differs from `old`. */
    async nextUrl(old) {
      const next = await waitFor(
        "a new page-url file",
        () => {
          if (program.exitCode !== null) throw new Error(`the program exited:\n${output}`);
          const u = readIfExists(urlFile)?.trim();
          return u && u !== old ? u : null;
        },
        30000,
      );
      return { url: next, token: tokenOf(next) };
    },
    readSettings: () => JSON.parse(readIfExists(settingsFile) ?? "{}"),
    readLog: () => readIfExists(logFile) ?? "",
    /** Addresses the program asked the browser to open, oldest first. */
    openedUrls: () => (readIfExists(openedFile) ?? "").split("\n").filter(Boolean),
    serviceUrl: service?.url ?? null,
    /** Starts a long-running stand-in for `game` (a `uniqueGame()`), as the same user as the program. */
    startGame(game) {
      const dir = path.join(root, "Games", game.name);
      fs.mkdirSync(dir, { recursive: true });
      const exe = path.join(dir, game.exeName);
      fs.copyFileSync("/bin/sleep", exe);
      if (drop) chownTree(path.join(root, "Games"), NOBODY);
      const [command, args] = drop ? asNobody(exe, ["600"]) : owned(exe, ["600"]);
      const child = spawn(command, args, { stdio: "ignore" });
      return { stop: () => child.kill("SIGKILL") };
    },
    async stop() {
      if (program.exitCode === null) {
        program.kill("SIGTERM");
        const timer = setTimeout(() => program.kill("SIGKILL"), 5000);
        await exited;
        clearTimeout(timer);
      }
      service?.child.kill("SIGTERM");
      if (!givenRoot) fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

/** One command straight over the page's socket, as the page itself would send it. */
export function nativeCall(page, token, cmd, args = {}) {
  return page.evaluate(
    ([t, name, a]) =>
      new Promise((resolve) => {
        const ws = new WebSocket(`ws://${location.host}/ipc?token=${encodeURIComponent(t)}`);
        ws.onopen = () => ws.send(JSON.stringify({ id: 1, cmd: name, args: a }));
        ws.onmessage = (e) => {
          const m = JSON.parse(e.data);
          if (m.id !== 1) return;
          ws.close();
          resolve(m);
        };
        ws.onerror = () => resolve({ err: "socket error" });
      }),
    [token, cmd, args],
  );
}

/**
 * Headless Chromium with a new, empty profile and no background traffic. `executablePath`: a
 * program that starts Chromium some other way (inside a network namespace, say).
 */
export async function startBrowser({ executablePath = CHROMIUM } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), `${runNamed("pelnira-chromium")}-`));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    // A home of its own: the browser's caches and settings go with the profile, not into the
    // home of whoever runs the tests.
    env: {
      ...process.env,
      HOME: profile,
      XDG_CACHE_HOME: path.join(profile, ".cache"),
      XDG_CONFIG_HOME: path.join(profile, ".config"),
      XDG_DATA_HOME: path.join(profile, ".local", "share"),
    },
    headless: true,
    viewport: { width: 450, height: 700 },
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return {
    context,
    async stop() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * For the scripts a network test drives: opens the page at PELNIRA_PAGE_URL (signed in already),
 * chooses English at the language gate, runs `steps` on it and exits 0 when they all held.
 */
export async function runSignedInPage(steps) {
  const browser = await startBrowser();
  let failed = false;
  try {
    const page = await browser.context.newPage();
    await page.goto(process.env.PELNIRA_PAGE_URL.trim());
    await page.getByText("Choose your language").waitFor();
    await page.getByRole("button", { name: "English" }).click();
    await steps(page);
  } catch (e) {
    console.error(e);
    failed = true;
  } finally {
    await browser.stop();
  }
  process.exit(failed ? 1 : 0);
}
