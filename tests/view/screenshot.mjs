// node screenshot.mjs OUT.png [kavri-sim options...]: the page of a running view, for the
// docs, with the cursor on the first instrument's strongest line.
import { startView, launchBrowser, openPage } from "./harness.mjs";
const [out, ...simArgs] = process.argv.slice(2);
const view = await startView(simArgs.length ? { simArgs } : {});
const { browser, close } = await launchBrowser();
try {
  const { page } = await openPage(browser, view.url);
  await page.setViewport({ width: 1360, height: 600 });
  await new Promise((r) => setTimeout(r, 1500));
  const at = await page.evaluate(() => {
    const g = window.kavriView.plots[0];
    const values = Array.from({ length: g.numRows() }, (_, row) => g.getValue(row, 1));
    const strongest = values.indexOf(Math.max(...values));
    const rect = g.graphDiv.getBoundingClientRect();
    return { x: rect.left + g.toDomXCoord(g.getValue(strongest, 0)), y: rect.top + rect.height * 0.6 };
  });
  await page.mouse.move(at.x, at.y);
  await new Promise((r) => setTimeout(r, 300));
  await page.screenshot({ path: out, fullPage: true });
} finally {
  await close();
  await view.stop();
}
