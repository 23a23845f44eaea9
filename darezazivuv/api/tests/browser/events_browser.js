// Follows a session's event stream with the browser's own EventSource, from
// a page of the daemon's origin (the stream opened at seq 1), and prints as
// its last line one JSON object: the seqs of the `log` events received, how
// many times the stream opened, and whether it gave up after 90 s. Lines
// before it report progress as it happens, for the test to act on:
// "open N" when the stream opens for the N-th time, "log N" when the `log`
// event with seq N arrives.
//
// Usage: node events_browser.js <node_modules folder> <chromium> <origin> <session path> <mode>
//   follow <last>  follow until the event with seq <last> has arrived
//   turn           send the session a message, follow its turn to its
//                  `turn_completed`, and answer its approval request once the
//                  stream has opened again: "approval <request_id>" is reported
//                  when the request arrives, "approved <status>" with the
//                  answer's status; the object also counts the `delta` events
//                  received before and after the stream first ended, and
//                  holds the approval answer's status.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');

const [modules, executablePath, origin, sessionPath, mode, last] = process.argv.slice(2);
const { chromium } = require(path.join(modules, 'playwright-core'));

// Ends the run on a browser that hangs, so the test fails instead of waiting.
setTimeout(() => {
  console.error('the browser run took over 120 s');
  process.exit(3);
}, 120000).unref();

// Runs in the page: resolves with what was received.
function follow([session, mode, lastSeq]) {
  return new Promise((resolve) => {
    const seqs = [];
    const deltas = [0, 0];
    let opens = 0;
    let pending = null;
    let approvalStatus = null;
    const source = new EventSource(session + '/events?from_seq=1');
    const finish = (timedOut) => {
      source.close();
      resolve({seqs, opens, deltas, approvalStatus, timedOut});
    };
    const post = (what, body) => fetch(session + what, {
      method: 'POST',
      headers: {'content-type': 'application/json'},
      body: JSON.stringify(body),
    });
    source.onopen = async () => {
      opens += 1;
      await window.report('open ' + opens);
      if (mode !== 'turn') return;
      if (opens === 1) {
        const sent = await post('/messages', {text: 'make the file'});
        await window.report('sent ' + sent.status);
      } else if (pending !== null) {
        const decided = await post('/approvals', {request_id: pending, behavior: 'allow'});
        pending = null;
        approvalStatus = decided.status;
        await window.report('approved ' + decided.status);
      }
    };
    source.addEventListener('delta', () => { deltas[opens > 1 ? 1 : 0] += 1; });
    source.addEventListener('log', (event) => {
      const seq = Number(event.lastEventId);
      seqs.push(seq);
      window.report('log ' + seq);
      if (mode !== 'turn') {
        if (seq >= lastSeq) finish(false);
        return;
      }
      const payload = JSON.parse(event.data).payload;
      if (payload.type === 'approval_requested' && opens === 1) {
        pending = payload.request_id;
        window.report('approval ' + pending);
      }
      if (payload.type === 'turn_completed') finish(false);
    });
    setTimeout(() => finish(true), 90000);
  });
}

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
    await page.exposeFunction('report', (line) => { process.stdout.write(line + '\n'); });
    await page.goto(origin + '/health');
    const result = await page.evaluate(follow, [sessionPath, mode, Number(last)]);
    process.stdout.write(JSON.stringify(result) + '\n');
  } finally {
    await context.close();
    fs.rmSync(userDataDir, {recursive: true, force: true});
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(2);
});
