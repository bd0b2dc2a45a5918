// kavri view under load: 4 simulated instruments of 4096 pixels (2 zelto, 2
// Ocean-compatible) at a short integration time, the page open in headless chromium.
// Figures, all from this one run:
//   - spectra per second each instrument takes with nobody watching;
//   - with a stream reader on a slow link (250 kB/s): what is taken against nobody
//     watching (a slow browser must not slow acquisition), the share of spectra the slow
//     reader gets (the others are dropped, not queued) and how old they are;
//   - with the page open: what the page receives and draws against what is taken (the
//     page draws the newest spectrum once per display frame).
// Run by scripts/bench.sh when the build has the view; or:
//   KAVRI_SIM=... KAVRI_CLI=... node bench/view/view_bench.mjs
import http from "node:http";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { startView, launchBrowser, openPage } from "../../tests/view/harness.mjs";

const integrationUs = Number(process.env.KAVRI_VIEW_BENCH_INTEGRATION_US || 5000);
const phaseSeconds = Number(process.env.KAVRI_VIEW_BENCH_SECONDS || 5);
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

// A stream reader on a slow link: it takes `bytesPerSecond` and no more. Answers the age
// (ms) of each spectrum it gets, and how many it got.
function slowReader(bytesPerSecond) {
  const ages = [];
  let request;
  const done = new Promise((resolve) => {
    request = http.get(view.base + "/api/stream", (response) => {
      let buffer = "";
      response.on("data", (chunk) => {
        buffer += chunk;
        for (let end; (end = buffer.indexOf("\n\n")) >= 0; buffer = buffer.slice(end + 2)) {
          const ended = /^event: spectrum\ndata: \{[^\n]*"ended":"([^"]+)"/.exec(buffer.slice(0, end));
          if (ended) ages.push(Date.now() - Date.parse(ended[1]));
        }
        response.pause();
        setTimeout(() => response.resume(), (chunk.length / bytesPerSecond) * 1000);
      });
      response.on("close", resolve);
    });
    request.on("error", resolve);
  });
  return { ages, stop: async () => { request.destroy(); await done; } };
}

const { instruments } = await api("GET", "/api/instruments");
for (const i of instruments) await api("PUT", `/api/instruments/${i.index}/settings`, { integration_time_us: integrationUs });
await sleep(500);
const alone = await takenPerSecond(phaseSeconds);

// The slow reader alone: any difference to `alone` would be acquisition waiting for it.
const slowRate = 250_000;  // bytes/s: about 10 spectra of 4096 pixels
const slow = slowReader(slowRate);
await sleep(2000);  // its buffers fill
const slowFrom = slow.ages.length;
const withSlow = await takenPerSecond(phaseSeconds);
const slowAges = slow.ages.slice(slowFrom).sort((a, b) => a - b);
await slow.stop();

const { browser, close } = await launchBrowser();
const { page } = await openPage(browser, view.url);
const pageCounts = () => page.evaluate(() => ({ ...window.kavriView.stats }));
const before = await pageCounts(), start = performance.now();
const watched = await takenPerSecond(phaseSeconds);
const after = await pageCounts(), elapsed = (performance.now() - start) / 1000;
const received = instruments.map((i) => ((after.received[i.index] || 0) - (before.received[i.index] || 0)) / elapsed);
const drawn = instruments.map((i) => ((after.drawn[i.index] || 0) - (before.drawn[i.index] || 0)) / elapsed);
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
            `${f(slowAges.length / (phaseSeconds * withSlow.reduce((a, b) => a + b, 0)), 3)}`);
console.log(`  slow reader: age of the spectra it got, median / max (ms)   ${f(slowAges[slowAges.length >> 1] ?? NaN, 0)} / ${f(slowAges.at(-1) ?? NaN, 0)}`);
if (code !== 0) {
  console.error(`kavri view ended with ${code}: ${view.stderr()}`);
  process.exit(1);
}
