// The page in Debian's chromium with eight instruments, one with a pixel-count fallback:
// every warning an instrument carries is on its card, and no two traces share a colour.
const { test, after } = await import("node:test");
const { default: assert } = await import("node:assert/strict");
const { mkdtempSync, writeFileSync, rmSync } = await import("node:fs");
const { tmpdir } = await import("node:os");
const { default: path } = await import("node:path");
const { startView, launchBrowser, openPage } = await import("./harness.mjs");

const folder = mkdtempSync(path.join(tmpdir(), "kavri-view-eeprom-"));
const eeprom = path.join(folder, "zelto.txt");
writeFileSync(eeprom, "slot 4: 1000\n");  // no pixel count the library takes: it uses 2048
const view = await startView({ simArgs: ["--zelto", "4", "--ocean", "4", "--eeprom", `0=${eeprom}`] });
const { browser, close } = await launchBrowser();

after(async () => {
  await close();
  assert.equal(await view.stop(), 0, view.stderr());
  rmSync(folder, { recursive: true, force: true });
});

test("every warning is shown and every instrument has its own colour", async () => {
  const { page, problems } = await openPage(browser, view.url);
  const shown = await page.evaluate(() => [...document.querySelectorAll(".instrument")].map((card) => {
    const warning = card.querySelector(".calibration-warning");
    return { index: card.dataset.index, warnings: warning.hidden ? [] : [...warning.children].map((e) => e.textContent),
             color: window.kavriView.plots[card.dataset.index].getOption("colors")[0] };
  }));
  const instruments = (await (await fetch(`${view.base}/api/instruments`)).json()).instruments;
  assert.equal(shown.length, 8);
  for (const card of shown) {
    const carried = instruments.find((i) => String(i.index) === card.index).warnings;
    assert.deepEqual(card.warnings, carried, `card ${card.index}`);
  }
  assert.match(shown.find((card) => card.index === "0").warnings.join("\n"), /no valid pixel count; the library uses 2048 pixels/);
  assert.equal(new Set(shown.map((card) => card.color)).size, 8, JSON.stringify(shown.map((card) => card.color)));
  assert.deepEqual(problems, []);
  await page.close();
});
