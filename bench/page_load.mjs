// The management page with 10,000 accounts: from navigation (the one-step
// sign-in address) until the accounts table has drawn its first 100 rows,
// against the floor: a minimal page of the same host that makes the same list
// call with the same token and draws the same 100 rows. Both in turn, in one
// browser, each load in a new context, so every load is a fresh one (nothing
// cached from a round before); medians. Prints figure, floor, ratio and goal,
// and the bytes the list answer took on the wire.
//
//   bench_page_load [rounds, default 9]
//
// With ORBA_PAGE_TIMELINE=1 it also prints, for each load,
// when the rows were drawn and each resource's start and end times (ms from
// navigation, with any performance marks the page set), to see what a page
// waits for.
// With ORBA_PAGE_TRACE=<folder> it writes a Chromium trace of the last round's
// page and minimal page there (page.json, minimal.json; open them in the
// browser's performance panel).
import { cpSync, mkdirSync, readFileSync, writeFileSync, appendFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  ACCOUNT, api, launchBrowser, makeTree, readTreeFile, removeTree, startHost, stopHost,
} from '../tests/browser/support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const COUNT = 10000;
const FIRST_UID = 20000;
const ROUNDS = Number(process.argv[2] || 9);

const MINIMAL_HTML = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>minimal</title>
<script type="module" src="js/minimal.js"></script></head>
<body><table><tbody id="rows"></tbody></table></body></html>
`;
// The least a page can do: the list call, then 100 rows of two cells.
const MINIMAL_JS = `const token = decodeURIComponent(location.hash.slice('#token='.length));
const response = await fetch('/webapi', {
  method: 'POST',
  cache: 'no-store',
  headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + token },
  body: JSON.stringify({ api: '${ACCOUNT}', version: 1, method: 'list', params: {} }),
});
const list = (await response.json()).data.account_list;
const rows = document.getElementById('rows');
for (const account of list.slice(0, 100)) {
  const tr = document.createElement('tr');
  for (const text of [account.name, account.description]) {
    const td = document.createElement('td');
    td.textContent = text;
    tr.append(td);
  }
  rows.append(tr);
}
`;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[sorted.length >> 1];
}

// Milliseconds from navigation start until selector has 100 rows.
async function timeDraw(browser, url, selector, tracePath = '') {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  if (tracePath) {
    await browser.startTracing(page, { path: tracePath, screenshots: false,
      categories: ['devtools.timeline', 'blink', 'loading', 'v8', 'netlog', 'toplevel',
        'disabled-by-default-devtools.timeline', 'disabled-by-default-v8.cpu_profiler'] });
  }
  let wire = 0;
  page.on('response', async (response) => {
    if (!response.url().endsWith('/webapi')) return;
    const sizes = await response.request().sizes().catch(() => null);
    if (sizes) wire = Math.max(wire, sizes.responseBodySize);
  });
  await page.goto(url, { waitUntil: 'commit' });
  // Watched by a plain function in the page, checked once a frame: the
  // driver's own waiting machinery would first load a script of its own into
  // the page, which ran on the page's main thread while the page loaded.
  const drawn = await page.evaluate((s) => new Promise((resolve, reject) => {
    const until = performance.now() + 60000;
    const check = () => {
      if (document.querySelectorAll(s).length >= 100) {
        requestAnimationFrame(() => resolve(performance.now()));
      } else if (performance.now() > until) {
        reject(new Error(`no 100 rows of ${s} within 60 s`));
      } else {
        requestAnimationFrame(check);
      }
    };
    check();
  }), selector);
  if (tracePath) await browser.stopTracing();
  if (process.env.ORBA_PAGE_TIMELINE) {
    console.log(url.split('#')[0], `drawn ${Math.round(drawn)}`, await page.evaluate(() => JSON.stringify([
      ...performance.getEntriesByType('navigation'), ...performance.getEntriesByType('resource'), ...performance.getEntriesByType('mark'),
    ].map((e) => [e.name.split('/').pop(), Math.round(e.startTime), Math.round(e.responseEnd)]))));
  }
  await context.close();
  return { ms: drawn, wire };
}

async function main() {
  const made = await makeTree();
  const { tree } = made;
  const webRoot = path.join(tree, 'web-bench');
  cpSync(path.join(here, '..', 'web'), webRoot, { recursive: true });
  writeFileSync(path.join(webRoot, 'minimal.html'), MINIMAL_HTML);
  writeFileSync(path.join(webRoot, 'js', 'minimal.js'), MINIMAL_JS);
  const users = [];
  for (let i = 0; i < COUNT; i += 1) {
    users.push(`user${String(i).padStart(5, '0')}:${FIRST_UID + i}:local:Member ${i} of team ${i % 7}\n`);
  }
  appendFileSync(path.join(tree, 'etc/orba/users'), users.join(''));
  const host = await startHost(tree, ['--web-root', webRoot]);
  let browser;
  try {
    if (!(await api(host, ACCOUNT, 'create', { name: 'user00000', password: 'pw' })).success) {
      throw new Error('cannot create an account');
    }
    const stored = readTreeFile(tree, 'usr/orba/etc/rsyncd.account').trim().split(':')[1];
    const lines = [];
    for (let i = 0; i < COUNT; i += 1) lines.push(`${FIRST_UID + i}:${stored}\n`);
    writeFileSync(path.join(tree, 'usr/orba/etc/rsyncd.account'), lines.join(''), { mode: 0o600 });
    browser = await launchBrowser();
    const pageUrl = `${host.url}#token=${host.token}`;
    const minimalUrl = `${host.url}minimal.html#token=${host.token}`;
    await timeDraw(browser, pageUrl, '#account-rows tr');  // warm both once
    await timeDraw(browser, minimalUrl, '#rows tr');
    const page = [];
    const floor = [];
    let wire = 0;
    const traces = process.env.ORBA_PAGE_TRACE || '';
    if (traces) mkdirSync(traces, { recursive: true });
    for (let round = 0; round < ROUNDS; round += 1) {
      const last = traces && round === ROUNDS - 1;
      const drawn = await timeDraw(browser, pageUrl, '#account-rows tr',
        last ? path.join(traces, 'page.json') : '');
      page.push(drawn.ms);
      wire = drawn.wire;
      floor.push((await timeDraw(browser, minimalUrl, '#rows tr',
        last ? path.join(traces, 'minimal.json') : '')).ms);
    }
    const p = median(page);
    const f = median(floor);
    console.log(`page_load: ${COUNT} accounts, medians of ${ROUNDS} rounds, load average ` +
      `${os.loadavg()[0].toFixed(2)}`);
    console.log(`  the page, navigation until 100 rows drawn  ${p.toFixed(1)} ms`);
    console.log(`  floor: a minimal page, same call and rows  ${f.toFixed(1)} ms`);
    console.log(`  ratio                                      ${(p / f).toFixed(2)}x  (goal: 1.3x or less)`);
    console.log(`  the list answer on the wire                ${(wire / 1024).toFixed(1)} KiB`);
  } finally {
    await browser?.close();
    await stopHost(host);
    removeTree(tree);
  }
}

await main();
