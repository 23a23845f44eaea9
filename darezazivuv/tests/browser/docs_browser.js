// Opens the daemon's /docs page in Debian's chromium, through playwright-core,
// with every request to another origin blocked, and prints what the browser
// saw as one line of JSON:
//   firstOperationMs  from navigation to the first operation on screen
//   visible           for each text asked for, whether it was shown
//   consoleErrors     console messages of type error, and uncaught errors
//   violations        Content-Security-Policy violations the page reported
//   requests          every URL the page asked for
//   foreign           the requests to another origin (blocked)
// Usage: node docs_browser.js <node_modules folder> <chromium> <screenshot> <text>... <origin>
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');

const [modules, executablePath, screenshot, ...rest] = process.argv.slice(2);
const origin = rest.pop();
const texts = rest;
const { chromium } = require(path.join(modules, 'playwright-core'));

// Ends the run on a browser that hangs, so the test fails instead of waiting.
setTimeout(() => {
  console.error('the browser run took over 120 s');
  process.exit(3);
}, 120000).unref();

async function main() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'dz-docs-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath,
    headless: true,
    viewport: {width: 1280, height: 900},
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  const result = {firstOperationMs: null, visible: {}, consoleErrors: [], violations: [],
                  requests: [], foreign: []};
  try {
    // Only the daemon's own origin is reachable: whatever network the machine
    // has, the page shows what it does without one.
    await context.route('**/*', (route) => {
      const url = route.request().url();
      if (new URL(url).origin === origin) return route.continue();
      result.foreign.push(url);
      return route.abort();
    });
    await context.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) => {
        console.error(`csp-violation ${e.violatedDirective} ${e.blockedURI}`);
      });
    });
    const page = context.pages()[0] || await context.newPage();
    page.on('request', (request) => result.requests.push(request.url()));
    page.on('console', (message) => {
      if (message.type() !== 'error') return;
      const text = message.text();
      if (text.startsWith('csp-violation ')) result.violations.push(text.slice(14));
      else result.consoleErrors.push(text);
    });
    page.on('pageerror', (error) => result.consoleErrors.push(`uncaught: ${error.message}`));

    const started = Date.now();
    await page.goto(`${origin}/docs`);
    // The first operation the viewer draws: any of the document's paths.
    await page.locator('text=/\\/api\\/v1\\//').first().waitFor({state: 'visible', timeout: 60000});
    result.firstOperationMs = Date.now() - started;
    // The viewer draws sections as they come into view: scroll down the page
    // until each text shows, or the page ends.
    for (const text of texts) {
      const found = page.getByText(text, {exact: false}).first();
      result.visible[text] = false;
      await page.mouse.move(800, 450);
      for (let step = 0; step < 400; ++step) {
        if (await found.isVisible()) {
          result.visible[text] = true;
          break;
        }
        await page.mouse.wheel(0, 600);
        await page.waitForTimeout(50);
      }
    }
    if (texts.length) {
      await page.getByText(texts[texts.length - 1], {exact: false}).first()
          .scrollIntoViewIfNeeded().catch(() => {});
      await page.waitForTimeout(300);
    }
    await page.screenshot({path: screenshot});
  } finally {
    await context.close();
    fs.rmSync(userDataDir, {recursive: true, force: true});
  }
  console.log(JSON.stringify(result));
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(2);
});
