// What an operator could change only with the admin command, from the page:
// the daemon's limits (all or none, in their ranges, waiting for the next
// start) and each user's SSH keys (added, refused, listed, removed). The
// admin command reads back what the page stored.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import {
  closePage, goTo, openPage, readTreeFile, sandbox, settle, signIn, startAppliance,
  stopAppliance,
} from './support.mjs';

let tree;
let host;
let browser;
let page;
const changes = [];  // the changing calls of the host's own the page sent

before(async () => {
  ({ tree, host, browser } = await startAppliance());
  page = await openPage(browser);
  page.on('request', (request) => {
    if (request.method() === 'POST' && /\/appliance\/v1\//.test(request.url())) {
      changes.push({ url: request.url(), body: JSON.parse(request.postData()) });
    }
  });
  await signIn(page, host, { view: 'backup' });
  await settle(page);
});

after(async () => {
  if (page) await closePage(page);
  await stopAppliance({ tree, host, browser });
});

const field = (label) => page.getByLabel(label, { exact: true });
const shownLimits = () => JSON.parse(sandbox(tree, '--json', 'daemon-limits', 'show')).limits;

async function savedWords(id) {
  await page.locator(`#${id}:not(:empty)`).waitFor();
  return page.locator(`#${id}`).textContent();
}

test('the daemon limits are checked, stored all together and reset', async () => {
  assert.equal(await field('Most connections at once').inputValue(), '20');
  assert.equal(await field('Seconds to log in').inputValue(), '30');
  assert.equal(await field('Seconds without data').inputValue(), '600');
  assert.match(await page.locator('#limit-max_connections-help').textContent(),
    /Now 20 \(the default\); default 20, from 1 to 10000\./);

  for (const [text, problem] of [['0', 'Use a whole number from 1 to 10000.'],
    ['4x', 'Use digits only.'], ['', 'Enter a number.']]) {
    await field('Most connections at once').fill(text);
    assert.equal(await page.locator('#limit-max_connections-error').textContent(), problem);
    await page.getByRole('button', { name: 'Save limits' }).click();
    assert.equal(await field('Most connections at once').evaluate(
      (node) => node === document.activeElement), true);
  }
  assert.equal(changes.length, 0, 'nothing was sent');

  await field('Most connections at once').fill('40');
  await field('Seconds without data').fill('900');
  await page.getByRole('button', { name: 'Save limits' }).click();
  assert.match(await savedWords('limits-saved'),
    /^Saved\. The daemon applies them when the service is next switched on\.$/);
  assert.deepEqual(changes.at(-1).body, { set: { max_connections: 40, io_timeout: 900 } });
  const stored = shownLimits();
  assert.equal(stored.max_connections.value, 40);
  assert.equal(stored.max_connections.source, 'set');
  assert.equal(stored.io_timeout.value, 900);
  assert.equal(stored.login_timeout.source, 'default');

  await page.getByRole('button', { name: 'Reset to defaults' }).click();
  await page.locator('#limits-saved').filter({ hasText: 'back to its default' }).waitFor();
  assert.equal(await field('Most connections at once').inputValue(), '20');
  assert.equal(shownLimits().io_timeout.source, 'default');
  assert.doesNotMatch(readTreeFile(tree, 'etc/orba/rsyncd_limits.conf'), /max_connections=/);
  assert.deepEqual(page.problems, []);
});

function newKey(name) {
  const file = path.join(tree, name);
  const made = spawnSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', `${name}@laptop`,
    '-f', file], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  return { line: readTreeFile(tree, `${name}.pub`).trim(), privateText: readTreeFile(tree, name) };
}

test('SSH keys are added, refused in words, listed and removed', async () => {
  await goTo(page, 'keys');
  await settle(page);
  assert.equal(await page.locator('#keys-empty').isVisible(), true);
  const key = newKey('alice-key');
  const fingerprint = /SHA256:\S+/.exec(spawnSync('ssh-keygen', ['-l', '-E', 'sha256', '-f',
    path.join(tree, 'alice-key.pub')], { encoding: 'utf8' }).stdout)[0];

  // Checked in the page first: a private key never leaves it.
  await page.getByLabel('User', { exact: true }).selectOption('alice');
  await page.getByLabel('Public key').fill(key.privateText);
  assert.equal(await page.locator('#key-text-error').textContent(),
    'This is a private key: paste the public one (.pub).');
  const before = changes.length;
  await page.getByRole('button', { name: 'Add key' }).click();
  assert.equal(changes.length, before, 'nothing was sent');

  // A line cut short: the host's check, in the admin command's words.
  await page.getByLabel('Public key').fill(key.line.slice(0, 40));
  await page.getByRole('button', { name: 'Add key' }).click();
  const banner = page.locator('#key-banner');
  await banner.filter({ hasText: 'Not added. Key refused:' }).waitFor();
  assert.match(await banner.textContent(), /\(code 109\)$/);
  assert.equal(await page.locator('#key-rows tr').count(), 0);

  await page.getByLabel('Public key').fill(key.line);
  await page.getByRole('button', { name: 'Add key' }).click();
  assert.equal(await savedWords('key-saved'),
    `Added ${fingerprint} for alice: it logs in from the next SSH login.`);
  const row = page.locator('#key-rows tr');
  assert.equal(await row.count(), 1);
  assert.equal(await row.locator('td').nth(1).textContent(), fingerprint);
  assert.match(sandbox(tree, 'user', 'key', 'list', 'alice'), new RegExp(fingerprint.replace(
    /[+/]/g, '\\$&')));

  await page.getByLabel('Public key').fill(key.line);
  await page.getByRole('button', { name: 'Add key' }).click();
  await page.locator('#key-saved').filter({ hasText: 'alice has this key already.' }).waitFor();
  assert.equal(await row.count(), 1);

  await page.getByRole('button', { name: `Remove key ${fingerprint} of alice` }).click();
  await page.locator('#keys-empty:not([hidden])').waitFor();
  assert.match(sandbox(tree, 'user', 'key', 'list', 'alice'), /alice has no SSH keys/);
  // The browser reports the refusal's status itself: that is all it reports.
  assert.deepEqual(page.problems.filter((p) => !/status of 409/.test(p)), []);
});
