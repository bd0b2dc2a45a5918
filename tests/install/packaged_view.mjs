// kavri view of the installed kavri-tools package: `kavri-sim -- kavri view` from /usr/bin
// (KAVRI_SIM, KAVRI_CLI), its API read over HTTP and its page in Debian's chromium, with
// the chart library the package built in. Run by scripts/check.d/70-debian.sh.
import assert from "node:assert/strict";
import { startView, launchBrowser, openPage } from "../view/harness.mjs";

const view = await startView({ simArgs: ["--zelto", "1", "--ocean", "1"] });
let closeBrowser;
try {
  const get = async (path) => {
    const response = await fetch(view.base + path);
    assert.equal(response.status, 200, path);
    return response;
  };
  const { instruments } = await (await get("/api/instruments")).json();
  assert.deepEqual(instruments.map((i) => i.family), ["zelto", "ocean"]);
  assert.match((await get("/dygraph.min.js")).headers.get("Content-Type"), /^text\/javascript/);

  const browser = await launchBrowser();
  closeBrowser = browser.close;
  const { page, problems } = await openPage(browser.browser, view.url);
  const shown = await page.evaluate(() => Object.entries(window.kavriView.plots).map(([index, g]) => ({
    index: Number(index), range: g.xAxisRange(), rows: g.numRows(),
    labels: [...document.querySelectorAll(`.instrument[data-index="${index}"] .dygraph-label`)].map((e) => e.textContent),
  })));
  for (const instrument of instruments) {
    const chart = shown.find((s) => s.index === instrument.index);
    assert.deepEqual(chart.range, [instrument.wavelengths_nm[0], instrument.wavelengths_nm.at(-1)]);
    assert.equal(chart.rows, instrument.pixel_count);
    assert.deepEqual(chart.labels.sort(), ["Counts", "Wavelength (nm)"]);
  }
  assert.deepEqual(problems, []);
  // Once drawn, the spectrum the page shows is there to read.
  const spectrum = await (await get("/api/instruments/0/spectrum")).json();
  assert.equal(spectrum.values.length, instruments[0].pixel_count);
  console.log(`kavri view from ${process.env.KAVRI_CLI}: ${instruments.length} instruments, ` +
              `their traces drawn in ${await browser.browser.version()}`);
} finally {
  await closeBrowser?.();
  const code = await view.stop();
  assert.equal(code, 0, `kavri view ended with ${code}: ${view.stderr()}`);
}
