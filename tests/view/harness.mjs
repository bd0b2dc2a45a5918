// What the browser tests and the view benchmark share: kavri view started under
// kavri-sim on a free loopback port, and Debian's chromium driven by puppeteer-core.
//   KAVRI_SIM, KAVRI_CLI   the two programs (the ctest sets them)
//   KAVRI_CHROMIUM         the browser; default: chromium on PATH
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

// puppeteer-core comes from the view's npm project (tools/view/web, `npm ci` there).
const webProject = fileURLToPath(new URL("../../tools/view/web/package.json", import.meta.url));
const puppeteer = createRequire(webProject)("puppeteer-core");

export function chromiumPath() {
  if (process.env.KAVRI_CHROMIUM) return process.env.KAVRI_CHROMIUM;
  for (const name of ["chromium", "chromium-browser"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" }).trim();
    } catch { /* next */ }
  }
  throw new Error("no chromium on PATH (Debian package chromium) and KAVRI_CHROMIUM not set");
}

// Starts `kavri-sim SIM_ARGS -- kavri view VIEW_ARGS`; answers the page's address, the
// control socket of the simulation and a stop function.
export async function startView({ simArgs = ["--zelto", "1", "--ocean", "1"], viewArgs = [] } = {}) {
  const sim = process.env.KAVRI_SIM, cli = process.env.KAVRI_CLI;
  if (!sim || !cli) throw new Error("KAVRI_SIM and KAVRI_CLI must name kavri-sim and kavri");
  // The control socket's path, for `kavri-sim ctl`, is printed by a shell around kavri.
  const child = spawn(sim, [...simArgs, "--", "sh", "-c", 'echo "control: $KAVRI_SIM_CONTROL"; exec "$0" view "$@"', cli, ...viewArgs],
                      { stdio: ["ignore", "pipe", "pipe"], detached: true });
  let stderr = "";
  child.stderr.on("data", (chunk) => { stderr += chunk; });
  const lines = createInterface({ input: child.stdout });
  let control = "";
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`kavri view printed no address; stderr: ${stderr}`)), 30000);
    child.on("exit", (code) => reject(new Error(`kavri view ended (${code}): ${stderr}`)));
    lines.on("line", (line) => {
      const c = /^control: (.*)$/.exec(line);
      if (c) control = c[1];
      const m = /(http:\/\/\S+)/.exec(line);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
  });
  const stop = async () => {
    if (child.exitCode !== null) return child.exitCode;
    const ended = new Promise((resolve) => child.on("exit", (code, signal) => resolve(code ?? signal)));
    process.kill(-child.pid, "SIGINT");  // kavri-sim and kavri: the process group
    const timer = setTimeout(() => process.kill(-child.pid, "SIGKILL"), 10000);
    const code = await ended;
    clearTimeout(timer);
    return code;
  };
  return { url, base: new URL(url).origin, control, stop, stderr: () => stderr };
}

// Polls predicate every 50 ms until it answers something truthy (which it returns), or
// fails naming `what` after `timeout` ms.
export async function waitUntil(predicate, what, timeout = 20000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out: ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// `kavri-sim ctl ACTION INDEX` on the simulation a startView answered.
export function simControl(view, action, index) {
  execFileSync(process.env.KAVRI_SIM, ["ctl", action, String(index)],
               { env: { ...process.env, KAVRI_SIM_CONTROL: view.control }, stdio: "pipe" });
}

export async function launchBrowser() {
  const profile = mkdtempSync(path.join(tmpdir(), "kavri-view-chromium-"));
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", `--user-data-dir=${profile}`];
  if (process.getuid?.() === 0) args.push("--no-sandbox");  // chromium refuses root otherwise
  const browser = await puppeteer.launch({ executablePath: chromiumPath(), args, headless: true,
                                           defaultViewport: { width: 1400, height: 900 } });
  const close = async () => { await browser.close(); rmSync(profile, { recursive: true, force: true }); };
  return { browser, close };
}

// Opens the page and waits until it has drawn a spectrum of every instrument.
export async function openPage(browser, url) {
  const page = await browser.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(error.message));
  page.on("console", (message) => { if (message.type() === "error") problems.push(message.text()); });
  await page.goto(url);
  await page.waitForFunction(() => window.kavriView?.ready &&
    [...document.querySelectorAll(".instrument")].every((card) => window.kavriView.stats.drawn[card.dataset.index] > 0),
    { timeout: 30000 });
  return { page, problems };
}
