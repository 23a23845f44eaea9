// Drives Debian's chromium, through playwright-core, against the daemon's
// local listener, and prints what the browser saw as one line of JSON:
//   rebound  a page loaded from a name the resolver maps to 127.0.0.1
//   direct   the same page loaded from 127.0.0.1 itself (a typed address)
//   event_source  the title of the listener's own page once its EventSource
//            had its first event (the stream then waits for the test)
//   pages    for each page served on another local port, what its no-cors
//            requests to the listener gave
// Usage: node browser_guard.js <listener port> <node_modules folder> <chromium>
'use strict';

const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');

const [listenerPort, modules, executablePath] = process.argv.slice(2);
const { chromium } = require(path.join(modules, 'playwright-core'));

// A name no resolver knows; the browser maps it to 127.0.0.1 as a rebinding
// attacker's DNS would.
const kReboundName = 'rebound.test';

// Ends the run on a browser that hangs, so the test fails instead of waiting.
setTimeout(() => {
  console.error('the browser run took over 90 s');
  process.exit(3);
}, 90000).unref();

const target = `http://127.0.0.1:${listenerPort}/echo`;

// What a hostile page on another port tries: every request a no-cors page
// can make without asking the server first.
const pageHtml = `<!doctype html><title>another local port</title><script>
async function attack() {
  const attempts = [
    {method: 'POST', body: '{"skip_permissions":true}', headers: {'content-type': 'text/plain'}},
    {method: 'POST', body: 'a=1', headers: {'content-type': 'application/x-www-form-urlencoded'}},
    {method: 'POST', body: new FormData()},
    {method: 'GET'},
    {method: 'HEAD'},
  ];
  const out = [];
  for (const attempt of attempts) {
    try {
      const response = await fetch(${JSON.stringify(target)}, {...attempt, mode: 'no-cors'});
      out.push(attempt.method + ' ' + response.type);
    } catch (e) {
      out.push(attempt.method + ' failed: ' + e.message);
    }
  }
  out.push(navigator.sendBeacon(${JSON.stringify(target)}, 'beacon') ? 'beacon queued' : 'beacon refused');
  return out;
}
</script>`;

async function main() {
  const pages = http.createServer((request, response) => {
    response.writeHead(200, {'content-type': 'text/html; charset=utf-8'});
    response.end(pageHtml);
  });
  await new Promise((resolve) => pages.listen(0, '127.0.0.1', resolve));
  const pagePort = pages.address().port;

  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'dz-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath,
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `--host-resolver-rules=MAP ${kReboundName} 127.0.0.1`,
    ],
  });
  const result = {rebound: null, direct: null, event_source: null, pages: []};
  try {
    const page = await context.newPage();
    for (const [key, host] of [['rebound', kReboundName], ['direct', '127.0.0.1']]) {
      const response = await page.goto(`http://${host}:${listenerPort}/health`);
      result[key] = {status: response.status(), body: await response.text()};
    }
    await page.goto(`http://127.0.0.1:${listenerPort}/events-page`);
    try {
      await page.waitForFunction(() => document.title.startsWith('got'), null, {timeout: 10000});
    } catch (e) {
      // The title then says what arrived: nothing.
    }
    result.event_source = await page.title();
    // 127.0.0.1 on another port is the same site; localhost is another site.
    for (const origin of [`http://127.0.0.1:${pagePort}/`, `http://localhost:${pagePort}/`]) {
      await page.goto(origin);
      const attempts = await page.evaluate('attack()');
      result.pages.push({origin, attempts});
    }
    // The beacon leaves after the call returns.
    await page.waitForTimeout(500);
  } finally {
    await context.close();
    pages.close();
    fs.rmSync(userDataDir, {recursive: true, force: true});
  }
  console.log(JSON.stringify(result));
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(2);
});
