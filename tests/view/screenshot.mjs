// node screenshot.mjs OUT.png [kavri-sim options...]: the page of a running view, for the docs.
import { startView, launchBrowser, openPage } from "./harness.mjs";
const [out, ...simArgs] = process.argv.slice(2);
const view = await startView(simArgs.length ? { simArgs } : {});
const { browser, close } = await launchBrowser();
try {
  const { page } = await openPage(browser, view.url);
  await new Promise((r) => setTimeout(r, 1500));
  await page.screenshot({ path: out, fullPage: true });
} finally {
  await close();
  await view.stop();
}
