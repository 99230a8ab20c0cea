// The versions view against the real service with own folders: after alice's
// real backups it lists her versions, newest first, and the restore command
// it shows (and copies) restores the chosen version byte for byte.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  ACCOUNT, BACKUP, api, closePage, eventually, goTo, openPage, removeTree, runShell, settle,
  signIn, startAppliance, stopAppliance, writeTreeFile,
} from './support.mjs';

let app;
let page;
let work;

before(async () => {
  app = await startAppliance({
    prepare: (tree) => writeTreeFile(tree, 'etc/orba/netbackup.conf', 'versions=yes\nown_folders=yes\n'),
    ready: async (host) => {
      assert.equal((await api(host, ACCOUNT, 'create', { name: 'alice', password: 'pw' })).success, true);
      assert.equal((await api(host, BACKUP, 'set', { enable: true, enable_rsync_account: true })).success, true);
    },
  });
  work = mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), 'orba-versions-'));
  page = await openPage(app.browser);
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
});

after(async () => {
  if (page) await closePage(page);
  await stopAppliance(app);
  if (work) removeTree(work);  // a restored version's folders are read-only
});

const url = () => `rsync://alice@127.0.0.1:${app.daemonPort}/NetBackup/`;

async function backUp(content) {
  mkdirSync(path.join(work, 'data'), { recursive: true });
  writeFileSync(path.join(work, 'data', 'letter.txt'), content);
  const run = await runShell(`rsync -a data/ ${url()}`, { password: 'pw', cwd: work });
  assert.equal(run.status, 0, run.output);
}

test('lists the versions and gives the command that restores one', async () => {
  await backUp('first draft\n');
  const listed = async (count) => eventually(async () => {
    const answer = await fetch(`${app.host.url}appliance/v1/versions/alice`,
      { headers: { Authorization: `Bearer ${app.host.token}` } }).then((r) => r.json());
    return answer.data.versions.length >= count;
  });
  assert.ok(await listed(1), 'the first version');
  await backUp('second draft, longer\n');
  assert.ok(await listed(2), 'the second version');

  await signIn(page, app.host, { view: 'versions' });
  await page.getByLabel('Versions of account').selectOption('alice');
  await settle(page);
  const rows = page.locator('#versions-rows tr');
  assert.equal(await rows.count(), 2);
  const names = await page.locator('#versions-rows th').allTextContents();
  assert.deepEqual([...names].sort().reverse(), names, 'newest first');

  // The older version's command, as the Copy button hands it over.
  await page.getByRole('button', { name: `Restore command of ${names[1]}` }).click();
  await page.getByRole('button', { name: 'Copy' }).and(page.locator('#restore-copy')).click();
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(copied, await page.locator('#restore-line').textContent());
  assert.match(copied, new RegExp(`NetBackup-versions/${names[1]}/`));
  const restore = await runShell(copied, { password: 'pw', cwd: work });
  assert.equal(restore.status, 0, restore.output);
  assert.equal(readFileSync(path.join(work, 'restored', 'letter.txt'), 'utf8'), 'first draft\n');
  assert.deepEqual(page.problems, []);
});
