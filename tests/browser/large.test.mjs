// 10,000 accounts: the list opens, filtering stays quick because only the
// shown rows are built, and a filtered selection is deleted at once. The
// time a filter takes is measured in the browser and reported (a figure to
// watch, not a pass/fail bound: the machine may be loaded).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { appendFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  ACCOUNT, api, closePage, openPage, readTreeFile, settle, signIn, startAppliance, stopAppliance,
} from './support.mjs';

const COUNT = 10000;
const FIRST_UID = 20000;
const name = (i) => `user${String(i).padStart(5, '0')}`;

let tree;
let host;
let browser;

before(async () => {
  ({ tree, host, browser } = await startAppliance({
    prepare: (made) => {
      const users = [];
      for (let i = 0; i < COUNT; i += 1) {
        users.push(`${name(i)}:${FIRST_UID + i}:local:Member ${i} of team ${i % 7}\n`);
      }
      appendFileSync(path.join(made, 'etc/orba/users'), users.join(''));
    },
    ready: async (started) => {
      // One account made by the store; its stored password line serves all.
      assert.equal(
        (await api(started, ACCOUNT, 'create', { name: name(0), password: 'pw' })).success, true);
      const stored = readTreeFile(started.tree, 'usr/orba/etc/rsyncd.account').trim().split(':')[1];
      const lines = [];
      for (let i = 0; i < COUNT; i += 1) lines.push(`${FIRST_UID + i}:${stored}\n`);
      writeFileSync(path.join(started.tree, 'usr/orba/etc/rsyncd.account'), lines.join(''),
        { mode: 0o600 });
    },
  }));
});

after(() => stopAppliance({ tree, host, browser }));

// Types query into the filter in the page and returns the milliseconds until
// the rows are laid out, and until the next frame.
function timeFilter(page, query) {
  return page.evaluate(async (text) => {
    const input = document.getElementById('account-filter');
    const start = performance.now();
    input.value = text;
    input.dispatchEvent(new Event('input', { bubbles: true }));
    void document.getElementById('account-rows').getBoundingClientRect().height;
    const laidOut = performance.now() - start;
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    return { laidOut, frame: performance.now() - start };
  }, query);
}

test('10,000 accounts: quick filtering and a filtered selection deleted at once', async (t) => {
  const page = await openPage(browser);
  await signIn(page, host);
  const count = page.locator('#account-count');
  await count.filter({ hasText: '10,000 accounts, 100 shown' }).waitFor();
  assert.equal(await page.locator('#account-rows tr').count(), 100);

  const figures = [];
  for (const query of ['u', 'user0', 'user01', 'user012', 'team 3', 'member 99', 'nobody', '']) {
    figures.push({ query, ...(await timeFilter(page, query)) });
    assert.ok(await page.locator('#account-rows tr').count() <= 100, query);
  }
  assert.match(await count.textContent(), /^10,000 accounts, 100 shown/);
  await timeFilter(page, 'user012');
  assert.match(await count.textContent(), /^100 of 10,000 accounts match the filter$/);
  await timeFilter(page, 'nobody');
  assert.equal(await page.locator('#account-rows tr').count(), 0);
  const sorted = figures.map((f) => f.frame).sort((a, b) => a - b);
  t.diagnostic(`filter over ${COUNT} accounts, until laid out (ms): ` +
    figures.map((f) => `${JSON.stringify(f.query)} ${f.laidOut.toFixed(1)}`).join(', '));
  t.diagnostic(`filter until the next frame (ms): median ${sorted[sorted.length >> 1].toFixed(1)}, ` +
    `worst ${sorted[sorted.length - 1].toFixed(1)}`);

  // "Show more" adds the next rows and keeps the keyboard where they begin.
  await timeFilter(page, 'team 3');
  await page.getByRole('button', { name: 'Show 100 more' }).click();
  assert.equal(await page.locator('#account-rows tr').count(), 200);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.name), 'user00703');

  // Select what the filter shows (user00010 to user00019, user0001x) and delete.
  await page.getByLabel('Filter accounts').fill('user0001');
  await page.getByLabel('Select every account that matches the filter').check();
  await page.getByRole('button', { name: 'Delete selected (10)' }).click();
  const confirm = page.getByRole('dialog', { name: 'Delete 10 rsync accounts?' });
  await confirm.getByRole('button', { name: 'Delete' }).click();
  await confirm.waitFor({ state: 'hidden' });
  await settle(page);
  await page.getByLabel('Filter accounts').fill('');
  await count.filter({ hasText: '9,990 accounts' }).waitFor();
  const left = (await api(host, ACCOUNT, 'list')).data.account_list.map((a) => a.name);
  assert.equal(left.length, COUNT - 10);
  assert.ok(!left.includes('user00015') && left.includes('user00001') && left.includes('user00100'));
  assert.deepEqual(page.problems, []);
  await closePage(page);
});
