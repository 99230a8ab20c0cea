// Rsync accounts made in the page count at the real rsync daemon: a backup
// with the page's own command line and the account's password lands in
// NetBackup; after a password change in the page the old one is refused;
// several accounts go at once; the store's refusals are shown in words.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  ACCOUNT, api, closePage, goTo, home, openPage, readTreeFile, runShell, sandbox, settle, signIn,
  startAppliance, stopAppliance, writeTreeFile,
} from './support.mjs';

let tree;
let host;
let browser;
let page;

before(async () => {
  ({ tree, host, browser } = await startAppliance());
  page = await openPage(browser);
  await signIn(page, host);
});

after(async () => {
  if (page) await closePage(page);
  await stopAppliance({ tree, host, browser });
});

const rowNames = () => page.locator('#account-rows th').allTextContents();

// The focused control's accessible label, or its id.
const focused = () => page.evaluate(() => document.activeElement.getAttribute('aria-label')
  ?? document.activeElement.id);

// Selects name's row alone (nothing else is selected) and opens the change of
// its password from the bar above the rows.
async function changePasswordOf(name) {
  await page.getByRole('checkbox', { name: `Select ${name}` }).check();
  await page.getByRole('button', { name: `Change password of ${name}` }).click();
  return page.getByRole('dialog', { name: 'Change password' });
}

async function createInPage(name, password, confirm = password) {
  await page.getByRole('button', { name: 'Create account' }).click();
  const dialog = page.getByRole('dialog', { name: 'Create rsync account' });
  await dialog.getByLabel('System user').selectOption(name);
  await dialog.getByLabel('Password', { exact: true }).fill(password);
  await dialog.getByLabel('Password again').fill(confirm);
  await dialog.getByRole('button', { name: 'Create' }).click();
  return dialog;
}

// Backs the folder up with the command line the page shows for user.
async function backUpWithPageCommand(user, folder, password) {
  await goTo(page, 'backup');
  await settle(page);
  await page.getByLabel('Account', { exact: true }).selectOption(user);
  await page.getByLabel('Folder to back up').fill(folder);
  const command = await page.locator('#command-line').textContent();
  assert.match(command, /^rsync -a /);
  return { command, ...(await runShell(command, { password, cwd: tree })) };
}

test('an account made in the page backs up with the real rsync, and follows its password', async () => {
  const dialog = await createInPage('alice', 'first pass', 'first pas');
  await dialog.getByRole('alert').filter({ hasText: 'The two passwords differ.' }).waitFor();
  await dialog.getByLabel('Password again').fill('first pass');
  await dialog.getByRole('button', { name: 'Create' }).click();
  await dialog.waitFor({ state: 'hidden' });
  await page.getByRole('status').filter({ hasText: 'rsync account of alice was created' }).waitFor();
  assert.deepEqual(await rowNames(), ['alice']);
  assert.equal(await page.locator('#account-rows .col-desc').first().textContent(),
    'Alice, local user');

  // The service and the account switch on, from the page.
  await goTo(page, 'backup');
  await settle(page);
  await page.getByRole('switch', { name: 'Network backup service' }).check();
  await page.getByRole('switch', { name: 'Use rsync accounts' }).check();
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.locator('#backup-saved').filter({ hasText: 'Saved.' }).waitFor();
  assert.match(await page.locator('#backup-state').textContent(),
    /service is on · rsync accounts are in use/);

  const folder = path.join(tree, "it's mine");
  mkdirSync(folder);
  writeFileSync(path.join(folder, 'notes.txt'), 'kept safe\n');
  const first = await backUpWithPageCommand('alice', folder, 'first pass');
  assert.equal(first.status, 0, `${first.command}\n${first.output}`);
  // The Copy button puts exactly that line on the clipboard.
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await page.getByRole('button', { name: 'Copy' }).click();
  await page.getByRole('status').filter({ hasText: 'The command was copied.' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), first.command);
  assert.equal(readFileSync(path.join(tree, "volume1/NetBackup/it's mine/notes.txt"), 'utf8'),
    'kept safe\n');

  await home(page, host);
  const change = await changePasswordOf('alice');
  await change.getByLabel('New password', { exact: true }).fill('second pass');
  await change.getByLabel('New password again').fill('second pass');
  await change.getByRole('button', { name: 'Change password' }).click();
  await change.waitFor({ state: 'hidden' });
  await page.getByRole('status').filter({ hasText: 'password of alice was changed' }).waitFor();

  const old = await backUpWithPageCommand('alice', folder, 'first pass');
  assert.notEqual(old.status, 0, 'the old password is refused');
  assert.match(old.output, /auth failed/);
  const renewed = await backUpWithPageCommand('alice', folder, 'second pass');
  assert.equal(renewed.status, 0, renewed.output);
  assert.deepEqual(page.problems, []);
});

test('the filter, and two accounts deleted at once after a confirmation', async () => {
  for (const name of ['bob', 'carol']) {
    assert.equal((await api(host, ACCOUNT, 'create', { name, password: 'pw' })).success, true);
  }
  await home(page, host);
  assert.deepEqual(await rowNames(), ['alice', 'bob', 'carol']);

  const filter = page.getByLabel('Filter accounts');
  await filter.fill('DOMAIN');  // carol's description, in any case
  assert.deepEqual(await rowNames(), ['carol']);
  assert.match(await page.locator('#account-count').textContent(), /1 of 3 accounts match/);
  await filter.fill('');

  await page.getByRole('checkbox', { name: 'Select bob' }).check();
  await page.getByRole('checkbox', { name: 'Select carol' }).check();
  await page.getByRole('button', { name: 'Delete selected (2)' }).click();
  const confirm = page.getByRole('dialog', { name: 'Delete 2 rsync accounts?' });
  assert.deepEqual(await confirm.locator('li').allTextContents(), ['bob', 'carol']);
  // Cancel first: nothing goes.
  await confirm.getByRole('button', { name: 'Cancel' }).click();
  assert.equal((await api(host, ACCOUNT, 'list')).data.account_list.length, 3);

  await page.getByRole('button', { name: 'Delete selected (2)' }).click();
  await confirm.getByRole('button', { name: 'Delete' }).click();
  await confirm.waitFor({ state: 'hidden' });
  await page.getByRole('status').filter({ hasText: '2 rsync accounts were deleted' }).waitFor();
  assert.deepEqual(await rowNames(), ['alice']);
  assert.equal(await focused(), 'Select alice', 'the keyboard goes on at the rows left');
  assert.deepEqual((await api(host, ACCOUNT, 'list')).data.account_list.map((a) => a.name),
    ['alice']);
  assert.equal(await page.getByRole('button', { name: 'Delete selected' }).isDisabled(), true);
});

test('the bar above the rows acts on the selection, chosen by click, keyboard and filter', async () => {
  for (const name of ['bob', 'carol']) {
    assert.equal((await api(host, ACCOUNT, 'create', { name, password: 'pw' })).success, true);
  }
  await home(page, host);
  const box = (name) => page.getByRole('checkbox', { name: `Select ${name}` });
  const change = page.locator('#password-open');
  const remove = page.locator('#delete-open');
  const nameOf = (button) => button.evaluate((b) => b.getAttribute('aria-label') ?? b.textContent.trim());

  // What the bar offers for each selection, and the name that says on what.
  const cases = [
    { selected: [], change: null, remove: null },
    { selected: ['bob'], change: 'Change password of bob',
      remove: 'Delete selected (1), the account of bob' },
    { selected: ['alice', 'carol'], change: null, remove: 'Delete selected (2)' },
    { selected: ['alice', 'bob', 'carol'], change: null, remove: 'Delete selected (3)' },
    { selected: ['carol'], change: 'Change password of carol',
      remove: 'Delete selected (1), the account of carol' },
  ];
  for (const c of cases) {
    for (const name of ['alice', 'bob', 'carol']) await box(name).setChecked(c.selected.includes(name));
    const what = JSON.stringify(c.selected);
    assert.equal(await change.isDisabled(), c.change === null, what);
    assert.equal(await remove.isDisabled(), c.remove === null, what);
    assert.equal(await nameOf(change), c.change ?? 'Change password', what);
    assert.equal(await nameOf(remove), c.remove ?? 'Delete selected', what);
  }
  await box('carol').uncheck();

  // A click on a row's name or description selects it and takes it out again.
  await page.locator('#account-rows th', { hasText: 'bob' }).click();
  assert.equal(await box('bob').isChecked(), true);
  await page.getByRole('row', { name: /bob/ }).locator('.col-desc').click();
  assert.equal(await box('bob').isChecked(), false);

  // The keyboard: one tab stop in the rows, the arrows move it, Space selects,
  // and the bar is a Shift+Tab away.
  await page.getByLabel('Select every account that matches the filter').focus();
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'Select bob', 'the row clicked last is where Tab enters');
  for (const [key, expected] of [['ArrowDown', 'Select carol'], ['End', 'Select carol'],
    ['ArrowDown', 'Select carol'], ['Home', 'Select alice'], ['ArrowUp', 'Select alice'],
    ['ArrowDown', 'Select bob']]) {
    await page.keyboard.press(key);
    assert.equal(await focused(), expected, key);
  }
  assert.equal(await page.locator('#account-rows input[tabindex="0"]').count(), 1);
  await page.keyboard.press('Space');
  assert.equal(await box('bob').isChecked(), true);
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(), 'Select every account that matches the filter');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(), 'Delete selected (1), the account of bob');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(), 'Change password of bob');
  await page.keyboard.press('Enter');
  const dialog = page.getByRole('dialog', { name: 'Change password' });
  assert.equal(await dialog.locator('#password-name').textContent(), 'bob');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'hidden' });
  assert.equal(await focused(), 'Change password of bob', 'the keyboard is back on the bar');

  // The selection outlasts the filter: what it hides stays selected and is
  // what the bar acts on, beside what is selected through it.
  const filter = page.getByLabel('Filter accounts');
  await filter.fill('carol');
  assert.deepEqual(await rowNames(), ['carol']);
  assert.match(await page.locator('#account-count').textContent(), /match the filter · 1 selected$/);
  assert.equal(await nameOf(change), 'Change password of bob');
  await page.getByLabel('Select every account that matches the filter').check();
  await page.getByRole('button', { name: 'Delete selected (2)' }).click();
  const confirm = page.getByRole('dialog', { name: 'Delete 2 rsync accounts?' });
  assert.deepEqual(await confirm.locator('li').allTextContents(), ['bob', 'carol']);
  await confirm.getByRole('button', { name: 'Delete' }).click();
  await confirm.waitFor({ state: 'hidden' });
  await page.getByRole('status').filter({ hasText: '2 rsync accounts were deleted' }).waitFor();
  assert.equal(await focused(), 'account-filter', 'no row is left: the keyboard goes on at the filter');
  await filter.fill('');
  assert.deepEqual(await rowNames(), ['alice']);
  assert.equal(await box('alice').isChecked(), false);
  assert.equal(await remove.isDisabled(), true);
  assert.deepEqual(page.problems, []);
});

test('the store\'s refusals are shown in words', async () => {
  await home(page, host);
  // Someone else makes admin's account while the dialog is open.
  await page.getByRole('button', { name: 'Create account' }).click();
  const dialog = page.getByRole('dialog', { name: 'Create rsync account' });
  await dialog.getByLabel('System user').selectOption('admin');
  assert.equal((await api(host, ACCOUNT, 'create', { name: 'admin', password: 'x' })).success,
    true);
  await dialog.getByLabel('Password', { exact: true }).fill('mine');
  await dialog.getByLabel('Password again').fill('mine');
  await dialog.getByRole('button', { name: 'Create' }).click();
  await dialog.getByRole('alert')
    .filter({ hasText: 'This user has an rsync account already. (code 6706)' }).waitFor();
  await dialog.getByRole('button', { name: 'Cancel' }).click();

  // A password beyond what the cipher takes.
  const change = await changePasswordOf('alice');
  const long = 'x'.repeat(800);
  await change.getByLabel('New password', { exact: true }).fill(long);
  await change.getByLabel('New password again').fill(long);
  await change.getByRole('button', { name: 'Change password' }).click();
  await change.getByRole('alert').filter({ hasText: 'too long' }).filter({ hasText: '6707' })
    .waitFor();
  await change.getByRole('button', { name: 'Cancel' }).click();

  // An account deleted behind the page's back.
  assert.equal((await api(host, ACCOUNT, 'delete', { name_list: ['admin'] })).success, true);
  assert.deepEqual(await rowNames(), ['admin', 'alice'], 'the 6706 refusal read the list again');
  await page.getByRole('checkbox', { name: 'Select alice' }).uncheck();
  await changePasswordOf('admin');
  await change.getByLabel('New password', { exact: true }).fill('y');
  await change.getByLabel('New password again').fill('y');
  await change.getByRole('button', { name: 'Change password' }).click();
  await change.getByRole('alert').filter({ hasText: 'has no rsync account. (code 6705)' })
    .waitFor();
  await change.getByRole('button', { name: 'Cancel' }).click();
  assert.deepEqual(await rowNames(), ['alice'], 'the 6705 refusal read the list again');

  // A system user the rsync daemon could never log in.
  writeTreeFile(tree, 'etc/orba/users',
    `${readTreeFile(tree, 'etc/orba/users')}al ice:4300:local:a blank in the name\n`);
  await home(page, host);
  const blank = await createInPage('al ice', 'pw');
  await blank.getByRole('alert').filter({ hasText: 'a user whose name holds a blank' })
    .filter({ hasText: '(code 6701)' }).waitFor();
  await blank.getByRole('button', { name: 'Cancel' }).click();
  assert.deepEqual(await rowNames(), ['alice']);
});

test('texts from the host are shown as text, never run as markup', async () => {
  const markup = '<img src=x onerror="window.pwned=1"><b>bold</b>';
  sandbox(tree, 'user', 'add', 'mallory', '4242', 'local', markup);
  assert.equal((await api(host, ACCOUNT, 'create', { name: 'mallory', password: 'pw' })).success,
    true);
  await home(page, host);
  const row = page.getByRole('row', { name: /mallory/ });
  assert.equal(await row.locator('.col-desc').textContent(), markup);
  assert.equal(await page.locator('#account-table img, #account-table b').count(), 0);
  await page.getByRole('checkbox', { name: 'Select mallory' }).check();
  await page.getByRole('button', { name: 'Delete selected (1), the account of mallory' }).click();
  const confirm = page.getByRole('dialog', { name: 'Delete the rsync account of mallory?' });
  await confirm.getByRole('button', { name: 'Delete' }).click();
  await confirm.waitFor({ state: 'hidden' });
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.deepEqual(await page.evaluate(() => window.cspViolations), []);
});
