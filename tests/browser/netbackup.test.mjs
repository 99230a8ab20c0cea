// The network backup's own settings in the versions view: checked in the
// page, saved together through the host's call, read back by the admin
// command and by the page after a reload; a refusal of the host in its
// words; the form usable with the keyboard and free of axe findings.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  axeFindings, closePage, openPage, sandbox, settle, signIn, startAppliance, stopAppliance,
  writeTreeFile,
} from './support.mjs';

let app;
let page;
const changes = [];  // the bodies the page posted to /appliance/v1/netbackup

before(async () => {
  app = await startAppliance({
    prepare: (tree) => writeTreeFile(tree, 'etc/orba/netbackup.conf', 'versions=yes\n'),
  });
  page = await openPage(app.browser);
  page.on('request', (request) => {
    if (request.method() === 'POST' && request.url().endsWith('/appliance/v1/netbackup')) {
      changes.push(JSON.parse(request.postData()));
    }
  });
  await signIn(page, app.host, { view: 'versions' });
  await settle(page);
});

after(async () => {
  if (page) await closePage(page);
  await stopAppliance(app);
});

const field = (label) => page.getByLabel(label, { exact: true });
const shown = () => JSON.parse(sandbox(app.tree, '--json', 'netbackup', 'show')).settings;

async function savedWords() {
  await page.locator('#netbackup-saved:not(:empty)').waitFor();
  return page.locator('#netbackup-saved').textContent();
}

test('the settings are checked, saved together with the keyboard and read back', async () => {
  assert.equal(await field('Own folder per account').isChecked(), false);
  assert.equal(await field('Keep versions').isChecked(), true);
  assert.equal(await field('Keep every version for (hours)').inputValue(), '48');
  assert.equal(await page.locator('#netbackup-keep_all_hours-help').textContent(),
    'Now 48 (the default); from 0 to 8760.');
  assert.match(await page.locator('#netbackup-note').textContent(),
    /a change takes effect at its next start/);

  for (const [text, problem] of [['3661', 'Use a whole number from 0 to 3660.'],
    ['7d', 'Use digits only.'], ['', 'Enter a number.']]) {
    await field('Then one a day for (days)').fill(text);
    assert.equal(await page.locator('#netbackup-keep_daily_days-error').textContent(), problem);
    await page.getByRole('button', { name: 'Save settings' }).click();
    assert.equal(await field('Then one a day for (days)').evaluate(
      (node) => node === document.activeElement), true);
  }
  assert.equal(changes.length, 0, 'nothing was sent');

  // Space switches own folders on; Enter in a field saves the form.
  await field('Own folder per account').focus();
  await page.keyboard.press('Space');
  assert.equal(await field('Own folder per account').isChecked(), true);
  await field('Then one a day for (days)').fill('7');
  await field('Warn below free space (%)').fill('20');
  await page.keyboard.press('Enter');
  const words = await savedWords();
  assert.equal(words, 'Saved. The service applies them when it is next switched on.');
  assert.equal(await page.locator('#toast').textContent(), words);
  assert.deepEqual(changes.at(-1), { own_folders: true, keep_daily_days: 7, low_space_percent: 20 });
  const stored = shown();
  assert.deepEqual([stored.own_folders.value, stored.own_folders.source], [true, 'set']);
  assert.deepEqual([stored.keep_daily_days.value, stored.keep_daily_days.source], [7, 'set']);
  assert.equal(stored.low_space_percent.value, 20);
  assert.equal(stored.keep_all_hours.source, 'default');
  // The view read itself again: with own folders it asks for an account.
  await page.locator('#versions-account-field:not([hidden])').waitFor();

  await page.getByRole('button', { name: 'Save settings' }).click();
  await page.locator('#netbackup-saved').filter({ hasText: 'Nothing changed.' }).waitFor();
  assert.equal(changes.length, 1);

  await page.reload();
  await page.getByRole('heading', { level: 1, name: 'Versions' }).waitFor();
  await settle(page);
  assert.equal(await field('Own folder per account').isChecked(), true);
  assert.equal(await field('Then one a day for (days)').inputValue(), '7');
  assert.equal(await page.locator('#netbackup-keep_daily_days-help').textContent(),
    'Now 7 (set); from 0 to 3660.');
  assert.deepEqual(page.problems, []);
});

test('a change the host refuses is shown in its words and stores nothing', async () => {
  // A body the page would not send (as from a page older than the ranges):
  // the host's own check answers.
  const route = '**/appliance/v1/netbackup';
  await page.route(route, (request) => (request.request().method() === 'POST'
    ? request.continue({ postData: JSON.stringify({ keep_all_hours: 9000, versions: false }) })
    : request.continue()));
  await field('Keep every version for (hours)').fill('100');
  await page.getByRole('button', { name: 'Save settings' }).click();
  const banner = page.locator('#netbackup-banner');
  await banner.filter({ hasText: 'Not saved.' }).waitFor();
  assert.equal(await banner.textContent(),
    'Not saved. \'9000\' is no value for keep_all_hours: give 0..8760. (code 109)');
  assert.equal(await page.locator('#netbackup-saved').textContent(), '');
  await page.unroute(route);
  const stored = shown();
  assert.equal(stored.keep_all_hours.source, 'default');
  assert.equal(stored.versions.value, true);
  assert.deepEqual(page.problems.filter((p) => !/status of 409/.test(p)), []);
});

test('the settings form has no serious accessibility finding', async () => {
  assert.deepEqual(await axeFindings(page), []);
});
