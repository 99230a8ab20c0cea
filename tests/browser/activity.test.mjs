// The activity view over a record that holds a stale account, a good one, a
// failed backup and a blocked guesser: the badges, the failed logins, the
// session filter, and no accessibility finding with all of it shown.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import {
  axeFindings, closePage, openPage, settle, signIn, startAppliance, stopAppliance, treeFile,
} from './support.mjs';

let tree;
let host;
let browser;

// Sessions straight into the record the host made, times in seconds ago.
function record(rows) {
  const now = Math.floor(Date.now() / 1000);
  const values = rows.map(([account, address, ago, direction, result, cause]) =>
    `('daemon','${account}','${address}',${now - ago - 5},${now - ago},'${direction}',3,1000,` +
    `'${result}','${cause}',${result === 'ok' ? 0 : 'NULL'})`).join(',');
  const sql = 'INSERT INTO sessions(path,account,address,started,ended,direction,files,bytes,' +
    `result,cause,exit_code) VALUES ${values};` +
    `INSERT INTO blocks(address,since,until,level) VALUES('127.0.0.9',${now - 60},${now + 900},1);`;
  const run = spawnSync('sqlite3', [treeFile(tree, 'var/orba/activity.db'), sql], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
}

before(async () => {
  ({ tree, host, browser } = await startAppliance({
    ready: async (started) => {
      // The first call makes the record.
      const made = await fetch(`${started.url}appliance/v1/activity`,
        { headers: { Authorization: `Bearer ${started.token}` } });
      assert.equal(made.status, 200);
    },
  }));
  record([
    ['alice', '127.0.0.1', 30 * 3600, 'backup', 'ok', ''],
    ['bob', '127.0.0.1', 3600, 'backup', 'ok', ''],
    ['bob', '127.0.0.1', 600, 'backup', 'failed', 'some files/attrs were not transferred (code 23)'],
    ['carol', '127.0.0.1', 120, 'restore', 'ok', ''],
    ['mallory', '127.0.0.9', 60, '', 'login failed', 'password mismatch'],
  ]);
});

after(() => stopAppliance({ tree, host, browser }));

test('each account shows its status, failed logins their address and block', async () => {
  const page = await openPage(browser);
  await signIn(page, host, { view: 'activity' });
  await settle(page);
  const badge = (name) => page.locator(`#activity-account-rows tr[data-account="${name}"] .badge`);
  assert.equal(await badge('alice').textContent(), 'Stale');
  assert.equal(await badge('bob').textContent(), 'Last backup failed');
  assert.equal(await badge('admin').textContent(), 'Never backed up');
  assert.match(await page.locator('#activity-stale-count').textContent(), /^1 account\(s\) stale/);
  const guesser = page.locator('#activity-failure-rows tr', { hasText: '127.0.0.9' });
  assert.match(await guesser.textContent(), /mallory/);
  assert.match(await guesser.textContent(), /Blocked until/);
  assert.match(await page.locator('#activity-service').textContent(), /does not run/);

  // The sessions: all five, then those of one result, then one account's.
  const sessions = page.locator('#activity-session-rows tr');
  assert.equal(await sessions.count(), 5);
  await page.getByLabel('With result').selectOption('login failed');
  await page.getByRole('button', { name: 'Show sessions' }).click();
  await page.locator('#sessions-count', { hasText: '1 session(s)' }).waitFor();
  assert.match(await sessions.first().textContent(), /password mismatch/);
  await page.getByLabel('With result').selectOption('');
  await page.getByLabel('Sessions of').selectOption('bob');
  await page.keyboard.press('Enter');
  await page.locator('#sessions-count', { hasText: '2 session(s)' }).waitFor();
  assert.deepEqual(await axeFindings(page), []);
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('an unreadable record is told in words', async () => {
  const page = await openPage(browser);
  await signIn(page, host, { view: 'activity' });
  await settle(page);
  spawnSync('mv', [treeFile(tree, 'var/orba/activity.db'), treeFile(tree, 'var/orba/activity.db.saved')]);
  spawnSync('mkdir', [treeFile(tree, 'var/orba/activity.db')]);
  await page.getByRole('button', { name: 'Refresh' }).click();
  await page.locator('#activity-error', { hasText: 'The activity cannot be read' }).waitFor();
  spawnSync('rmdir', [treeFile(tree, 'var/orba/activity.db')]);
  spawnSync('mv', [treeFile(tree, 'var/orba/activity.db.saved'), treeFile(tree, 'var/orba/activity.db')]);
  await closePage(page);
});
