// The page in Debian's chromium off loopback and under pressure: opened at the address
// kavri view prints for a 0.0.0.0 listener (reached through 127.0.0.1) it gets its stream
// and its controls with the token in a header, never a cookie, and keeps the token out of
// the address bar, the log and every other port of the host; a page refused a stream says "busy" and comes back when a slot
// frees; with the server gone every card says so.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { startView, launchBrowser, openPage, waitUntil } from "./harness.mjs";

let browser, closeBrowser;
const views = [];

after(async () => {
  await closeBrowser?.();
  for (const view of views) {
    const code = await view.stop();
    assert.equal(code, 0, `kavri view ended with ${code}: ${view.stderr()}`);
  }
});

async function browserReady() {
  if (!browser) ({ browser, close: closeBrowser } = await launchBrowser());
  return browser;
}

const text = (page, selector) => page.$eval(selector, (e) => (e.hidden ? "" : e.textContent));
const drawn = (page, index) => page.evaluate((i) => window.kavriView.stats.drawn[i] || 0, index);

test("with a token on 0.0.0.0 the page shows every trace and its controls work", async () => {
  const view = await startView({ viewArgs: ["--listen", "0.0.0.0:0", "--log"] });
  views.push(view);
  const printed = new URL(view.url);
  const token = printed.searchParams.get("token");
  assert.ok(token && token.length >= 32);
  assert.notEqual(printed.hostname, "0.0.0.0");
  const base = `http://127.0.0.1:${printed.port}`;
  const api = async (method, path, body) => {
    const response = await fetch(base + path, {
      method, body: body && JSON.stringify(body),
      headers: { Authorization: `Bearer ${token}`, ...(body ? { "Content-Type": "application/json" } : {}) } });
    return response.json();
  };

  const { page, problems } = await openPage(await browserReady(), `${base}/?token=${token}`);
  assert.equal(await page.evaluate(() => location.href), `${base}/`);  // the token left the address bar
  assert.deepEqual(await page.cookies(base), []);                    // and the browser keeps no cookie of it
  for (const index of [0, 1]) {
    const before = await drawn(page, index);
    await waitUntil(async () => (await drawn(page, index)) >= before + 2, `instrument ${index} live`);
  }

  const averages = '.instrument[data-index="1"] input[name="averages"]';
  await page.$eval(averages, (e) => { e.value = ""; });
  await page.type(averages, "3");
  await page.keyboard.press("Tab");
  await waitUntil(async () => (await api("GET", "/api/instruments")).instruments[1].settings.averages === 3,
                  "averages set from the page");
  await page.click('.instrument[data-index="0"] .run');
  await waitUntil(async () => (await api("GET", "/api/instruments")).instruments[0].state === "paused", "paused from the page");
  await page.click('.instrument[data-index="0"] .run');

  // Reloaded, it goes on with the token it kept for this tab; without it no API path
  // answers (the page's own files do: they are the same for everyone).
  await page.reload();
  await page.waitForFunction(() => window.kavriView?.ready && window.kavriView.stats.drawn[1] > 0, { timeout: 30000 });
  assert.deepEqual(problems, []);
  assert.equal((await fetch(`${base}/api/instruments`)).status, 401);
  assert.equal((await fetch(`${base}/app.js`)).status, 200);
  assert.deepEqual(await page.cookies(base), []);
  assert.equal(view.stderr().includes(token), false);

  // Another server on another port of the same host, opened in the same browser, gets
  // nothing of the view's: no cookie, no Authorization, no token anywhere in what it is sent.
  const seen = [];
  const other = http.createServer((request, response) => {
    seen.push(JSON.stringify({ url: request.url, headers: request.headers }));
    response.setHeader("Content-Type", "text/html");
    response.end("<!doctype html><p>another service</p>");
  });
  await new Promise((resolve) => other.listen(0, "127.0.0.1", resolve));
  try {
    const elsewhere = await (await browserReady()).newPage();
    await elsewhere.goto(`http://127.0.0.1:${other.address().port}/`);
    await elsewhere.evaluate(() => fetch("/api/instruments", { credentials: "include" }).then((r) => r.text()));
    await elsewhere.close();
    assert.ok(seen.length >= 2, seen.join("\n"));
    for (const request of seen) {
      assert.equal(request.includes(token), false, request);
      assert.doesNotMatch(request, /"cookie"|"authorization"/i, request);
    }
  } finally {
    await new Promise((resolve) => other.close(resolve));
  }
  await page.close();
});

// Opens `count` event streams from node; answers a function that closes them.
async function holdStreams(base, count) {
  const requests = [];
  for (let i = 0; i < count; ++i) {
    await new Promise((resolve, reject) => {
      const request = http.get(`${base}/api/stream`, { agent: false }, (response) => {
        assert.equal(response.statusCode, 200);
        response.resume();
        resolve();
      });
      request.on("error", reject);
      requests.push(request);
    });
  }
  return () => requests.forEach((request) => request.destroy());
}

test("a page refused a stream says busy, then shows spectra once a slot frees", async () => {
  const view = await startView();
  views.push(view);
  const release = await holdStreams(view.base, 8);  // every stream this client may have
  const page = await (await browserReady()).newPage();
  await page.goto(view.url);
  await waitUntil(async () => (await page.evaluate(() => window.kavriView?.connection)) === "busy", "busy shown");
  assert.match(await text(page, "#connection-banner"), /busy/);
  assert.equal(await page.evaluate(() => window.kavriView.stats.drawn[0] || 0), 0);

  // How soon is bench/view's figure; here that it comes back at all.
  release();
  await page.waitForFunction(() => window.kavriView.stats.drawn[0] > 0 && window.kavriView.stats.drawn[1] > 0,
                             { timeout: 20000 });
  assert.equal(await text(page, "#connection-banner"), "");

  // The server gone: every card says its state is not known.
  assert.equal(await view.stop(), 0);
  await waitUntil(async () => (await page.evaluate(() => window.kavriView.connection)) === "failed", "gone shown");
  for (const index of [0, 1]) {
    const card = `.instrument[data-index="${index}"]`;
    assert.equal(await text(page, `${card} .state`), "not known");
    assert.match(await text(page, `${card} .banner`), /No connection to kavri view/);
  }
  await page.close();
});
