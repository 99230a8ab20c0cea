// The network backup view shows what runs, not what is stored: its badge,
// live line and commands follow the daemon through a port change with the
// service on, a killed listener and a start that fails until its port frees
// up; the daemon's port is stored or moved from the page, with the admin
// command's checks and words.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import {
  ACCOUNT, BACKUP, api, axeFindings, canConnect, closePage, eventually, freePort, openPage,
  readTreeFile, screenshot, settle, signIn, startAppliance, stopAppliance, writeTreeFile,
} from './support.mjs';

let tree;
let daemonPort;
let host;
let browser;
let page;

before(async () => {
  ({ tree, daemonPort, host, browser } = await startAppliance({
    ready: async (started) => {
      await api(started, ACCOUNT, 'create', { name: 'alice', password: 'pw' });
      const on = await api(started, BACKUP, 'set', { enable: true, enable_rsync_account: true });
      if (!on.success) throw new Error(`the service did not start: ${JSON.stringify(on)}`);
    },
  }));
  page = await openPage(browser);
  await signIn(page, host, { view: 'backup' });
  await settle(page);
});

after(async () => {
  if (page) await closePage(page);
  await stopAppliance({ tree, host, browser });
});

const badge = () => page.locator('#daemon-badge');
const address = () => page.locator('#daemon-address');
const live = () => page.locator('#daemon-live');
const portField = () => page.getByLabel('Port of the rsync daemon');
const moveNow = () => page.getByRole('checkbox', { name: 'Move the running daemon now' });

async function savePort(port, now) {
  await portField().fill(String(port));
  if (now) await moveNow().check();
  else await moveNow().uncheck();
  await page.getByRole('button', { name: 'Save port' }).click();
  // Words come once the call is answered and the view read anew.
  await page.locator('#daemon-port-saved:not(:empty), #daemon-port-banner:not([hidden])').first()
    .waitFor();
}

async function refreshed(check) {
  return eventually(async () => {
    const answered = page.waitForResponse((r) => r.url().endsWith('/appliance/v1/service'));
    await page.getByRole('button', { name: 'Refresh' }).click();
    await answered;
    await page.waitForTimeout(50);  // the view shows the answer
    return check();
  });
}

async function newPort() {
  let port;
  do port = await freePort(); while (port === daemonPort);
  return port;
}

test('the badge, the live line and the address follow a port change with the service on',
  async () => {
    assert.equal(await badge().textContent(), 'running');
    assert.equal(await address().textContent(), `rsync://127.0.0.1:${daemonPort}/NetBackup`);
    assert.match(await live().textContent(), /^Running since .* · 0 connections\.$/);
    assert.equal(await portField().inputValue(), String(daemonPort));

    const moved = await newPort();
    await savePort(moved, false);
    assert.match(await page.locator('#daemon-port-saved').textContent(),
      new RegExp(`keeps its port until the service restarts, then takes port ${moved}`));
    assert.match(await live().textContent(), new RegExp(
      `A port change waits for the next start: the daemon from port ${daemonPort} to ${moved}`));
    assert.equal(await address().textContent(), `rsync://127.0.0.1:${daemonPort}/NetBackup`,
      'the address clients reach now');
    assert.equal(await canConnect(daemonPort), true);
    await screenshot(page, 'backup-port-change-waits');

    await savePort(moved, true);
    assert.match(await page.locator('#daemon-port-saved').textContent(),
      new RegExp(`Moved: the daemon listens on port ${moved} now`));
    assert.equal(await address().textContent(), `rsync://127.0.0.1:${moved}/NetBackup`);
    assert.equal(await badge().textContent(), 'running');
    assert.doesNotMatch(await live().textContent(), /waits for the next start/);
    assert.equal(await canConnect(moved), true);
    assert.equal(await canConnect(daemonPort), false);
    assert.match(await page.locator('#command-line').textContent(),
      new RegExp(`rsync://alice@127\\.0\\.0\\.1:${moved}/NetBackup/`));

    // Back to the first port at once: free again, so it is taken.
    await savePort(daemonPort, true);
    assert.equal(await address().textContent(), `rsync://127.0.0.1:${daemonPort}/NetBackup`);
    assert.equal(await canConnect(daemonPort), true);
    assert.deepEqual(page.problems, []);
  });

test('a port that is not free is refused in words and nothing is stored', async () => {
  const sshPort = Number(/rsync_sshd_port=(\d+)/.exec(readTreeFile(tree, 'etc/orbainfo.conf'))[1]);
  // A port typed and not saved yet stays through a reading of the live
  // state (the view's own every 5 s, or Refresh), with the focus elsewhere.
  await portField().fill(String(sshPort));
  await moveNow().check();
  const answered = page.waitForResponse((r) => r.url().endsWith('/appliance/v1/service'));
  await page.getByRole('button', { name: 'Refresh' }).click();
  await answered;
  await settle(page);
  assert.equal(await portField().inputValue(), String(sshPort));
  await savePort(sshPort, true);
  const banner = page.locator('#daemon-port-banner');
  await banner.filter({ hasText: `port ${sshPort} belongs to ssh` }).waitFor();
  assert.match(await banner.textContent(), /\(code 109\)$/);
  assert.equal(await banner.getAttribute('role'), 'alert');
  await portField().fill('70000');
  assert.equal(await page.locator('#daemon-port-error').textContent(),
    'Use a port from 1 to 65535.');
  await page.reload();
  await settle(page);
  assert.equal(await portField().inputValue(), String(daemonPort), 'nothing was stored');
  // The browser reports the refusal's status itself: that is all it reports.
  assert.deepEqual(page.problems.filter((p) => !/status of 409/.test(p)), []);
  page.problems.length = 0;
});

test('a killed listener, and a start that fails until its port frees up', async () => {
  // The daemon's port taken by another program, then the listener killed:
  // each start fails, and the view says so, why, and when it tries again.
  const holder = net.createServer();
  await new Promise((resolve) => holder.listen(0, '127.0.0.1', resolve));
  holder.unref();  // a failed step leaves nothing that keeps the test running
  const held = holder.address().port;
  const sshLine = /ssh=.*/.exec(readTreeFile(tree, 'etc/orba/ports.conf'))[0];
  writeTreeFile(tree, 'etc/orba/ports.conf', `${sshLine}\nrsyncd=${held}\n`);
  const listener = Number.parseInt(readTreeFile(tree, 'var/orba/rsyncd/rsyncd.pid'), 10);
  process.kill(listener, 'SIGKILL');
  assert.ok(await refreshed(async () => (await badge().textContent()) === 'down' &&
    /Next try/.test(await live().textContent())), await live().textContent());
  const words = await live().textContent();
  assert.match(words, /^On, but not running/);
  assert.match(words, /Next try to start it: .* failed so far\)/);
  assert.match(words, /Last failed start .*Address already in use/);
  assert.equal(await badge().getAttribute('class'), 'badge bad');
  assert.deepEqual(await axeFindings(page), []);
  await screenshot(page, 'backup-service-down');

  // Freed, the port is served again with no call from anyone.
  await new Promise((resolve) => holder.close(resolve));
  assert.ok(await refreshed(async () => (await badge().textContent()) === 'running'),
    await live().textContent());
  assert.equal(await address().textContent(), `rsync://127.0.0.1:${held}/NetBackup`);
  assert.equal(await canConnect(held), true);
  assert.deepEqual(page.problems, []);
});
