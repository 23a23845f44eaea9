// Follows a session's event stream with the browser's own EventSource, from
// a page of the daemon's origin, and prints as one line of JSON the seqs of
// the `log` events it received and how many times the stream opened, once
// the event with seq `last` has arrived (or after 90 s).
// Usage: node events_browser.js <node_modules folder> <chromium> <origin> <events path> <last>
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');

const [modules, executablePath, origin, eventsPath, last] = process.argv.slice(2);
const { chromium } = require(path.join(modules, 'playwright-core'));

// Ends the run on a browser that hangs, so the test fails instead of waiting.
setTimeout(() => {
  console.error('the browser run took over 120 s');
  process.exit(3);
}, 120000).unref();

async function main() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'dz-events-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath,
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  try {
    const page = context.pages()[0] || await context.newPage();
    await page.goto(origin + '/health');
    const result = await page.evaluate(([target, lastSeq]) => new Promise((resolve) => {
      const seqs = [];
      let opens = 0;
      const source = new EventSource(target);
      const finish = (timedOut) => {
        source.close();
        resolve({seqs, opens, timedOut});
      };
      source.onopen = () => { opens += 1; };
      source.addEventListener('log', (event) => {
        const seq = Number(event.lastEventId);
        seqs.push(seq);
        if (seq >= lastSeq) finish(false);
      });
      setTimeout(() => finish(true), 90000);
    }), [eventsPath, Number(last)]);
    console.log(JSON.stringify(result));
  } finally {
    await context.close();
    fs.rmSync(userDataDir, {recursive: true, force: true});
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(2);
});
