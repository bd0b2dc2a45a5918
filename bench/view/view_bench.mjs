// kavri view under load: 4 simulated instruments of 4096 pixels (2 zelto, 2
// Ocean-compatible) at a short integration time, the page open in headless chromium.
// Figures, all from this one run:
//   - spectra per second each instrument takes with nobody watching;
//   - with a stream reader on a slow link (100 kB/s, bench/view/slow_reader.py): what is
//     taken against nobody watching (a slow browser must not slow acquisition), the share
//     of spectra the slow reader gets (the others are dropped, not queued) and how old
//     they are (target: never older than 1 s);
//   - with the page open: what the page receives and draws against what is taken (the
//     page draws the newest spectrum once per display frame);
//   - with 100 clients trickling their headers for 30 s (KAVRI_VIEW_BENCH_SOAK_SECONDS),
//     cut at the request deadline and connecting again: how long a normal API request
//     takes (target: under 1 s throughout);
//   - a page refused a stream (every slot of its client taken): how long after a slot
//     frees it shows spectra (target: within 5 s).
// Run by scripts/bench.sh when the build has the view; or:
//   KAVRI_SIM=... KAVRI_CLI=... node bench/view/view_bench.mjs
import http from "node:http";
import net from "node:net";
import { execFile } from "node:child_process";
import { fileURLToPath } from "node:url";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { startView, launchBrowser, openPage } from "../../tests/view/harness.mjs";

const integrationUs = Number(process.env.KAVRI_VIEW_BENCH_INTEGRATION_US || 5000);
const phaseSeconds = Number(process.env.KAVRI_VIEW_BENCH_SECONDS || 5);
const soakSeconds = Number(process.env.KAVRI_VIEW_BENCH_SOAK_SECONDS || 30);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const eeprom = mkdtempSync(path.join(tmpdir(), "kavri-view-bench-"));
const file = (name, text) => { writeFileSync(path.join(eeprom, name), text); return path.join(eeprom, name); };
const zelto4096 = file("zelto.txt", "slot 4: 4096\n");
const simArgs = ["--zelto", "2", "--ocean", "2",
                 "--eeprom", `0=${zelto4096}`, "--eeprom", `1=${zelto4096}`,
                 "--eeprom", `2=${file("ocean0.txt", "slot 0: GQB~S10432\n")}`,
                 "--eeprom", `3=${file("ocean1.txt", "slot 0: GQB~S10433\n")}`];

const view = await startView({ simArgs });
const api = async (method, apiPath, body) => (await fetch(view.base + apiPath, {
  method, headers: body ? { "Content-Type": "application/json" } : {}, body: body && JSON.stringify(body) })).json();

async function takenPerSecond(seconds) {
  const count = async () => (await api("GET", "/api/instruments")).instruments.map((i) => i.spectra);
  const before = await count(), start = performance.now();
  await sleep(seconds * 1000);
  const after = await count(), elapsed = (performance.now() - start) / 1000;
  return after.map((n, i) => (n - before[i]) / elapsed);
}

// A stream reader on a slow link that takes `bytesPerSecond` and no more, for `seconds`.
// Answers the age (ms) of each spectrum it got.
const slowReaderScript = fileURLToPath(new URL("slow_reader.py", import.meta.url));
function slowReader(bytesPerSecond, seconds) {
  const port = new URL(view.base).port;
  return new Promise((resolve, reject) => execFile("/usr/bin/python3", [slowReaderScript, port, String(bytesPerSecond), String(seconds)],
    { timeout: (seconds + 30) * 1000 }, (error, stdout) => (error ? reject(error) : resolve(JSON.parse(stdout)))));
}

// `count` clients sending their headers a byte every 3 s; a client the server cut
// connects again. Answers a stop function.
function slowSenders(count) {
  const port = Number(new URL(view.base).port);
  const request = "GET /api/instruments HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const sockets = new Set();
  let stopped = false;
  const open = () => {
    if (stopped) return;
    const socket = net.connect(port, "127.0.0.1");
    let sent = 0;
    const timer = setInterval(() => socket.write(request[sent++ % request.length]), 3000);
    socket.on("error", () => {});
    socket.on("close", () => { clearInterval(timer); sockets.delete(socket); setTimeout(open, 100); });
    sockets.add(socket);
  };
  for (let i = 0; i < count; ++i) open();
  return () => { stopped = true; for (const socket of sockets) socket.destroy(); };
}

// How long one GET /api/instruments takes (ms); Infinity when it fails.
async function apiLatency() {
  const start = performance.now();
  try {
    const response = await fetch(view.base + "/api/instruments", { signal: AbortSignal.timeout(10000) });
    await response.arrayBuffer();
    return response.ok ? performance.now() - start : Infinity;
  } catch {
    return Infinity;
  }
}

// Opens `count` event streams; answers a function that closes them.
async function holdStreams(count) {
  const requests = [];
  while (requests.length < count) {
    const status = await new Promise((resolve, reject) => {
      const request = http.get(view.base + "/api/stream", { agent: false }, (response) => {
        response.resume();
        if (response.statusCode === 200) requests.push(request);
        resolve(response.statusCode);
      });
      request.on("error", reject);
    });
    if (status !== 200) await sleep(200);  // a slot of a page just closed is not free yet
  }
  return () => requests.forEach((request) => request.destroy());
}

const { instruments } = await api("GET", "/api/instruments");
for (const i of instruments) await api("PUT", `/api/instruments/${i.index}/settings`, { integration_time_us: integrationUs });
await sleep(500);
const alone = await takenPerSecond(phaseSeconds);

// The slow reader alone: any difference to `alone` would be acquisition waiting for it.
const slowRate = 100_000;  // bytes/s: about 3 spectra of 4096 pixels
const [slowAll, withSlow] = await Promise.all([slowReader(slowRate, phaseSeconds + 2),
                                               sleep(2000).then(() => takenPerSecond(phaseSeconds))]);
const slowAges = slowAll.slice(1).sort((a, b) => a - b);  // the first waited for the connection

// Slow senders against the API.
const stopSenders = slowSenders(100);
const latencies = [];
for (const soakStart = performance.now(); performance.now() - soakStart < soakSeconds * 1000;) {
  latencies.push(await apiLatency());
  await sleep(200);
}
stopSenders();
latencies.sort((a, b) => a - b);

const { browser, close } = await launchBrowser();
const { page } = await openPage(browser, view.url);
const pageCounts = () => page.evaluate(() => ({ ...window.kavriView.stats }));
const before = await pageCounts(), start = performance.now();
const watched = await takenPerSecond(phaseSeconds);
const after = await pageCounts(), elapsed = (performance.now() - start) / 1000;
const received = instruments.map((i) => ((after.received[i.index] || 0) - (before.received[i.index] || 0)) / elapsed);
const drawn = instruments.map((i) => ((after.drawn[i.index] || 0) - (before.drawn[i.index] || 0)) / elapsed);
await page.close();

// A page refused a stream: 7 more streams take this client's slots (the page above had one).
const release = await holdStreams(8);
const busyPage = await browser.newPage();
await busyPage.goto(view.url);
await busyPage.waitForFunction(() => window.kavriView?.connection === "busy", { timeout: 30000 });
release();
const freed = performance.now();
await busyPage.waitForFunction(() => Object.keys(window.kavriView.stats.drawn).length > 0, { timeout: 60000 });
const recoveredMs = performance.now() - freed;
await close();
const code = await view.stop();

const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
const min = (xs) => Math.min(...xs);
const f = (x, d = 1) => x.toFixed(d);
console.log(`kavri view benchmark: ${instruments.length} instruments of ${instruments[0].pixel_count} pixels, ` +
            `integration ${integrationUs} us, ${phaseSeconds} s per phase`);
console.log("instrument                    taken alone  taken, page open  page received  page drawn");
instruments.forEach((i, n) => console.log(
  `${`${i.index} ${i.family} ${i.serial_number}`.padEnd(30)}${f(alone[n]).padStart(11)}/s${f(watched[n]).padStart(16)}/s` +
  `${f(received[n]).padStart(13)}/s${f(drawn[n]).padStart(10)}/s`));
console.log("Figures");
console.log(`  slowest instrument, spectra/s taken with the page open      ${f(min(watched))}  (target >= 50)`);
console.log(`  page received / taken (lowest instrument)                   ${f(min(received.map((r, n) => r / watched[n])), 3)}`);
console.log(`  taken with a slow reader / taken alone (mean)               ${f(mean(withSlow) / mean(alone), 3)}`);
console.log(`  taken with the page open / taken alone (mean)               ${f(mean(watched) / mean(alone), 3)}`);
console.log(`  slow reader (${slowRate / 1000} kB/s): spectra it got / spectra taken    ` +
            `${f(slowAges.length / ((phaseSeconds + 2) * withSlow.reduce((a, b) => a + b, 0)), 3)}`);
console.log(`  slow reader: age of the spectra it got, median / max (ms)   ${f(slowAges[slowAges.length >> 1] ?? NaN, 0)} / ${f(slowAges.at(-1) ?? NaN, 0)}  (target max < 1000)`);
console.log(`  100 slow senders for ${soakSeconds} s: API answer, median / max (ms)  ` +
            `${f(latencies[latencies.length >> 1], 1)} / ${f(latencies.at(-1), 1)}  (target max < 1000, ${latencies.length} requests)`);
console.log(`  a page refused a stream: spectra after a slot freed (ms)     ${f(recoveredMs, 0)}  (target < 5000)`);
// The lines scripts/bench.sh gathers.
const figure = (name, value, target) => console.log(`figure: ${name} = ${value}${target ? ` (target ${target})` : ""}`);
figure("view: slowest instrument, spectra/s taken with the page open", f(min(watched)), ">= 50");
figure("view: page received / taken (lowest instrument)", f(min(received.map((r, n) => r / watched[n])), 3));
figure("view: taken with a slow reader / taken alone (mean)", f(mean(withSlow) / mean(alone), 3));
figure("view: taken with the page open / taken alone (mean)", f(mean(watched) / mean(alone), 3));
figure("view: slow reader, oldest spectrum it got (ms)", f(slowAges.at(-1) ?? NaN, 0), "< 1000");
figure(`view: 100 slow senders for ${soakSeconds} s, slowest API answer (ms)`, f(latencies.at(-1), 1), "< 1000");
figure("view: a page refused a stream, spectra after a slot freed (ms)", f(recoveredMs, 0), "< 5000");
if (code !== 0) {
  console.error(`kavri view ended with ${code}: ${view.stderr()}`);
  process.exit(1);
}
