// The page in Debian's chromium (headless, driven by puppeteer-core) under kavri-sim:
// a trace per instrument over its calibrated range, controls that reach the instrument,
// the saturation mark, the cursor read-out, "save" read back by a JCAMP-DX reader, and
// unplug and re-plug banners.
// A screenshot of the page is left in KAVRI_VIEW_ARTEFACTS (default: the working directory).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, readdirSync, existsSync, writeFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { startView, launchBrowser, openPage, simControl, waitUntil } from "./harness.mjs";

// The JCAMP-DX reader of the format tests (npm, tests/formats), nobody's code here.
const formatsProject = fileURLToPath(new URL("../formats/package.json", import.meta.url));
// An ES module: imported, not required (node 18 cannot require one).
const { convert: readJcamp } = await import(pathToFileURL(createRequire(formatsProject).resolve("jcampconverter")).href);

let view, browser, closeBrowser, page, problems;

before(async () => {
  view = await startView({ simArgs: ["--zelto", "1", "--ocean", "1"] });
  ({ browser, close: closeBrowser } = await launchBrowser());
  ({ page, problems } = await openPage(browser, view.url));
});

after(async () => {
  await closeBrowser?.();
  const code = await view?.stop();
  assert.equal(code, 0, `kavri view ended with ${code}: ${view?.stderr()}`);
});

const api = async (method, apiPath, body) => {
  const response = await fetch(view.base + apiPath, {
    method, headers: body ? { "Content-Type": "application/json" } : {}, body: body && JSON.stringify(body) });
  return response.json();
};
const card = (index) => `.instrument[data-index="${index}"]`;
const drawn = (index) => page.evaluate((i) => window.kavriView.stats.drawn[i] || 0, index);
const text = (selector) => page.$eval(selector, (e) => (e.hidden ? "" : e.textContent));

test("a moving trace per instrument over its calibrated wavelength range", async () => {
  const { instruments } = await api("GET", "/api/instruments");
  assert.equal(await page.$$eval(".instrument", (cards) => cards.length), 2);
  for (const instrument of instruments) {
    const shown = await page.evaluate((i) => {
      const g = window.kavriView.plots[i];
      const [min, max] = g.xAxisRange();
      let values = 0;
      for (let row = 0; row < g.numRows(); row++) if (g.getValue(row, 1) != null) values++;
      return { min, max, values };
    }, instrument.index);
    assert.equal(shown.min, instrument.wavelengths_nm[0]);
    assert.equal(shown.max, instrument.wavelengths_nm.at(-1));
    assert.equal(shown.values, instrument.pixel_count);
    const range = await text(`${card(instrument.index)} .range`);
    assert.match(range, new RegExp(`^${instrument.wavelength_range_nm[0].toFixed(1)}–${instrument.wavelength_range_nm[1].toFixed(1)} nm`));
    assert.match(await text(`${card(instrument.index)} .identity`), new RegExp(instrument.serial_number));
    const before = await drawn(instrument.index);
    await waitUntil(async () => (await drawn(instrument.index)) >= before + 2, "new spectra drawn");
  }
  // Labelled lines: the lamp's strongest, and the page's own scripts only (no CSP report).
  const lines = await page.evaluate(() => window.kavriView.plots[0] && document.querySelector(".instrument .facts").textContent);
  assert.match(lines, /spectra\/s/);
  assert.deepEqual(problems, []);
});

test("the integration time typed in the page is what the instrument was sent", async () => {
  const input = `${card(0)} input[name="integration_ms"]`;
  await page.$eval(input, (e) => { e.value = ""; });
  await page.type(input, "180");
  await page.keyboard.press("Tab");  // "change" fires
  await waitUntil(async () => (await api("GET", "/api/instruments")).instruments[0].settings.integration_time_us === 180000,
                  "settings in force");
  // The simulated instrument answers after the integration time it was given.
  const spectrum = await waitUntil(async () => {
    const s = await api("GET", "/api/instruments/0/spectrum");
    return s.settings.integration_time_us === 180000 && (Date.parse(s.ended) - Date.parse(s.started)) >= 180 && s;
  }, "a spectrum taken with 180 ms");
  assert.equal(spectrum.settings.integration_time_us, 180000);
  await waitUntil(async () => /180 ms/.test(await text(`${card(0)} .sequence`)), "the page shows 180 ms");

  // A value out of range is refused with the server's message, and the field goes back.
  await page.$eval(`${card(0)} input[name="averages"]`, (e) => { e.value = ""; });
  await page.type(`${card(0)} input[name="averages"]`, "70000");
  await page.keyboard.press("Tab");
  await waitUntil(async () => /out of range/.test(await text(`${card(0)} .control-error`)), "refusal shown");
  assert.equal(await page.$eval(`${card(0)} input[name="averages"]`, (e) => e.value), "1");
  problems.splice(0);  // chromium logs the 400 it was sent on purpose
  await api("PUT", "/api/instruments/0/settings", { integration_time_us: 100000 });
});

test("saturation is marked, the cursor reads wavelength and counts", async () => {
  await api("PUT", "/api/instruments/1/settings", { integration_time_us: 400000 });
  await waitUntil(async () => /saturated: \d+ px/.test(await text(`${card(1)} .saturated`)), "saturated badge");
  const box = await (await page.$(`${card(1)} .chart`)).boundingBox();
  await page.mouse.move(box.x + box.width * 0.4, box.y + box.height * 0.5);
  const readout = await waitUntil(async () => {
    const t = await text(`${card(1)} .readout`);
    return /^λ \d+\.\d\d nm\s+[\d,.]+ counts\s+pixel \d+$/.test(t) && t;
  }, "cursor read-out");
  const pixel = Number(/pixel (\d+)/.exec(readout)[1]);
  const { instruments } = await api("GET", "/api/instruments");
  assert.equal(readout.split(" ")[1], instruments[1].wavelengths_nm[pixel].toFixed(2));
  await page.screenshot({ path: path.join(process.env.KAVRI_VIEW_ARTEFACTS || ".", "kavri-view-saturated.png") });
  await api("PUT", "/api/instruments/1/settings", { integration_time_us: 100000 });
});

test("save writes the spectrum on screen as CSV and JCAMP-DX", async () => {
  const downloads = mkdtempSync(path.join(tmpdir(), "kavri-view-downloads-"));
  const session = await page.createCDPSession();
  await session.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: downloads });
  await api("PUT", "/api/instruments/0/settings", { running: false });  // what is shown stays
  await waitUntil(async () => /paused/.test(await text(`${card(0)} .state`)), "paused");
  await new Promise((r) => setTimeout(r, 400));
  const shown = await page.evaluate(() => {
    const g = window.kavriView.plots[0];
    const column = (c) => Array.from({ length: g.numRows() }, (_, row) => g.getValue(row, c));
    return { sequence: Number(/#(\d+)/.exec(document.querySelector('.instrument[data-index="0"] .sequence').textContent)[1]),
             x: column(0), y: column(1) };
  });
  for (const format of ["csv", "jcamp"]) await page.click(`${card(0)} button.save[data-format="${format}"]`);
  const name = (extension) => `ZT24A0117-${String(shown.sequence).padStart(6, "0")}.${extension}`;
  await waitUntil(() => ["csv", "jdx"].every((e) => existsSync(path.join(downloads, name(e)))), "both files saved");

  const csv = readFileSync(path.join(downloads, name("csv")), "utf8").split("\n").filter((l) => l && !l.startsWith("#"));
  assert.deepEqual(csv.slice(1).map((l) => Number(l.split(",")[1])), shown.y);
  const jcamp = readJcamp(readFileSync(path.join(downloads, name("jdx")), "latin1"), { keepRecordsRegExp: /.*/ });
  const block = jcamp.flatten.find((entry) => entry.spectra.length > 0);
  assert.deepEqual(Array.from(block.spectra[0].data.y), shown.y);
  assert.deepEqual(Array.from(block.spectra[0].data.x), shown.x);
  assert.deepEqual(readdirSync(downloads).sort(), [name("csv"), name("jdx")]);
  await api("PUT", "/api/instruments/0/settings", { running: true });
});

test("an unplugged instrument shows its banner; re-plugged, it comes back", async () => {
  // A refusal shown before is about the state before: it goes with it.
  await page.$eval(`${card(0)} input[name="averages"]`, (e) => { e.value = ""; });
  await page.type(`${card(0)} input[name="averages"]`, "70000");
  await page.keyboard.press("Tab");
  await waitUntil(async () => /out of range/.test(await text(`${card(0)} .control-error`)), "refusal shown");
  problems.splice(0);  // the 400 asked for
  simControl(view, "unplug", 0);
  await waitUntil(async () => /^Unplugged — .*ZT24A0117.*LIBUSB_ERROR_NO_DEVICE/.test(await text(`${card(0)} .banner`)),
                  "unplug banner");
  assert.equal(await text(`${card(0)} .state`), "unplugged");
  assert.equal(await text(`${card(0)} .control-error`), "");
  // The other instrument goes on.
  const other = await drawn(1);
  await waitUntil(async () => (await drawn(1)) > other + 2, "instrument 1 still drawn");
  await page.screenshot({ path: path.join(process.env.KAVRI_VIEW_ARTEFACTS || ".", "kavri-view-unplugged.png") });

  simControl(view, "replug", 0);
  await waitUntil(async () => /^Back at .*is back/.test(await text(`${card(0)} .banner`)), "back banner");
  assert.equal(await text(`${card(0)} .state`), "running");
  const now = await drawn(0);
  await waitUntil(async () => (await drawn(0)) > now + 1, "spectra of instrument 0 again");
  assert.deepEqual(problems, []);
});

test("an instrument without a usable calibration is drawn by pixel number, with a warning", async () => {
  // Coefficients that give no finite wavelength, on the zelto instrument only.
  const folder = mkdtempSync(path.join(tmpdir(), "kavri-view-eeprom-"));
  const eeprom = path.join(folder, "zelto.txt");
  writeFileSync(eeprom, "slot 21: nan\nslot 22: inf\n");
  const uncalibrated = await startView({ simArgs: ["--zelto", "1", "--ocean", "1", "--eeprom", `0=${eeprom}`] });
  try {
    const { page: own, problems: ownProblems } = await openPage(browser, uncalibrated.url);
    const shown = await own.evaluate(() => {
      const g = window.kavriView.plots[0];
      const card = document.querySelector('.instrument[data-index="0"]');
      const warning = card.querySelector(".calibration-warning");
      return { range: g.xAxisRange(), xlabel: g.getOption("xlabel"), facts: card.querySelector(".range").textContent,
               warning: warning.hidden ? "" : warning.textContent,
               other: document.querySelector('.instrument[data-index="1"] .calibration-warning').hidden };
    });
    assert.deepEqual(shown.range, [0, 2047]);
    assert.equal(shown.xlabel, "Pixel number (calibration unusable)");
    assert.equal(shown.facts, "no usable calibration · 2048 pixels");
    assert.match(shown.warning, /^Shown against pixel numbers: calibration unusable: pixel 0 has no finite wavelength/);
    assert.equal(shown.other, true);  // the calibrated instrument has none
    const box = await (await own.$('.instrument[data-index="0"] .chart')).boundingBox();
    await own.mouse.move(box.x + box.width * 0.5, box.y + box.height * 0.5);
    await waitUntil(async () => /^pixel \d+\s+[\d,.]+ counts$/.test(
      await own.$eval('.instrument[data-index="0"] .readout', (e) => e.textContent)), "pixel read-out");
    assert.deepEqual(ownProblems, []);
    await own.close();
  } finally {
    assert.equal(await uncalibrated.stop(), 0, uncalibrated.stderr());
    rmSync(folder, { recursive: true, force: true });
  }
});

test("a long integration: the card shows the spectrum's age, when the next is due, and that a change waits", async () => {
  await api("PUT", "/api/instruments/1/settings", { integration_time_us: 60_000_000 });
  // The spectrum before it arrives, then the 60 s one is asked for and the state says when it is due.
  await waitUntil(async () => /next in (59|60) s/.test(await text(`${card(1)} .age`)), "the time to the next spectrum");
  await api("PUT", "/api/instruments/1/settings", { integration_time_us: 100_000 });
  await waitUntil(async () => /new settings apply after the spectrum in flight/.test(await text(`${card(1)} .age`)),
    "the change said to wait");
  await waitUntil(async () => /^spectrum \d+ s old · next in \d+ s/.test(await text(`${card(1)} .age`)),
    "the age of the spectrum shown");
  assert.deepEqual(problems, []);
  // The view's stop (after) abandons the 60 s spectrum rather than wait for it.
});
