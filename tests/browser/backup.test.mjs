// The network backup view against the real service: the port is checked
// before anything is sent, one Save is one "set", the state is read back,
// the daemon follows the switch, and refusals are shown in words.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  ACCOUNT, BACKUP, api, canConnect, closePage, eventually, freePort, goTo, openPage, readTreeFile,
  runShell, sandbox, settle, signIn, startAppliance, stopAppliance, writeTreeFile,
} from './support.mjs';

let tree;
let daemonPort;
let host;
let browser;
let page;
const sets = [];  // the "set" calls the page sent

before(async () => {
  ({ tree, daemonPort, host, browser } = await startAppliance());
  page = await openPage(browser);
  page.on('request', (request) => {
    const body = request.postData();
    if (request.url().endsWith('/webapi') && body && JSON.parse(body).method === 'set') {
      sets.push(JSON.parse(body));
    }
  });
  await signIn(page, host, { view: 'backup' });
  await settle(page);
});

after(async () => {
  if (page) await closePage(page);
  await stopAppliance({ tree, host, browser });
});

const portField = () => page.getByLabel('Port of rsync over SSH');
const save = () => page.getByRole('button', { name: 'Save', exact: true }).click();
const stored = async () => (await api(host, BACKUP, 'get')).data;

async function saved() {
  await page.locator('#backup-saved').filter({ hasText: 'Saved.' }).waitFor();
  await settle(page);
}

test('the port is checked in the page before anything is sent', async () => {
  const cases = [
    { text: '22a', problem: 'Use digits only.' },
    { text: '-1', problem: 'Use digits only.' },
    { text: '', problem: 'Enter a port.' },
    { text: '0', problem: 'Use a port from 1 to 65535.' },
    { text: '022', problem: 'Write the port without leading zeros.' },
    { text: '65536', problem: 'Use a port from 1 to 65535.' },
  ];
  for (const c of cases) {
    await portField().fill(c.text);
    const error = page.locator('#backup-port-error');
    assert.equal(await error.textContent(), c.problem, c.text);
    assert.equal(await portField().getAttribute('aria-invalid'), 'true', c.text);
    await save();
    assert.equal(await portField().evaluate((node) => node === document.activeElement), true);
  }
  await settle(page);
  assert.equal(sets.length, 0, 'nothing was sent');

  // A free port other than the stored one (the page sends only a changed
  // port): the service's SSH server listens there once it is on.
  const storedPort = (await stored()).rsync_sshd_port;
  let sshPort;
  do sshPort = String(await freePort()); while (sshPort === storedPort);
  await portField().fill(sshPort);
  assert.equal(await page.locator('#backup-port-error').textContent(), '');
  await save();
  await saved();
  assert.equal(sets.length, 1, 'one Save, one set');
  assert.deepEqual(sets[0].params, { enable: false, enable_rsync_account: false,
    rsync_sshd_port: sshPort });
  assert.equal((await stored()).rsync_sshd_port, sshPort);
  assert.match(await page.locator('#backup-state').textContent(), new RegExp(`uses port ${sshPort}`));
});

test('a port another service holds shows 6704 and changes nothing', async () => {
  const before = await stored();
  // A port other than the stored one, which the page would not send.
  let taken;
  do taken = await freePort(); while (String(taken) === before.rsync_sshd_port);
  sandbox(tree, 'port', 'set', 'web', String(taken));
  await page.getByRole('switch', { name: 'Network backup service' }).check();
  await portField().fill(String(taken));
  await save();
  const banner = page.locator('#backup-error');
  await banner.filter({ hasText: 'That port is already taken by another service. (code 6704)' })
    .waitFor();
  assert.equal(await banner.getAttribute('role'), 'alert');
  await settle(page);
  assert.deepEqual(await stored(), before, 'nothing changed');
  assert.equal(await canConnect(daemonPort), false, 'the service did not start');
  // The form keeps what was typed, to mend; the state line tells what holds.
  assert.equal(await portField().inputValue(), String(taken));
  assert.match(await page.locator('#backup-state').textContent(),
    new RegExp(`service is off.*port ${before.rsync_sshd_port}`));
});

test('no volume for NetBackup is told in words', async () => {
  const volumes = readTreeFile(tree, 'etc/orba/volumes.conf');
  writeTreeFile(tree, 'etc/orba/volumes.conf', '');
  await page.reload();
  await settle(page);
  await page.getByRole('switch', { name: 'Network backup service' }).check();
  await save();
  await page.locator('#backup-error')
    .filter({ hasText: 'No volume can hold the shared folder NetBackup. (code 6708)' }).waitFor();
  await settle(page);
  assert.equal((await stored()).enable, false);
  writeTreeFile(tree, 'etc/orba/volumes.conf', volumes);
});

test('the daemon follows the service switch', async () => {
  await page.reload();
  await settle(page);
  await goTo(page, 'backup');
  const address = await page.locator('#daemon-address').textContent();
  assert.equal(address, `rsync://127.0.0.1:${daemonPort}/NetBackup`);
  assert.equal(await page.locator('#daemon-badge').textContent(), 'stopped');

  await page.getByRole('switch', { name: 'Network backup service' }).check();
  await page.getByRole('switch', { name: 'Use rsync accounts' }).check();
  await save();
  await saved();
  assert.ok(await eventually(() => canConnect(daemonPort)), 'the daemon takes connections');
  const on = await stored();
  const sshPort = Number(on.rsync_sshd_port);
  assert.ok(await eventually(() => canConnect(sshPort)), 'rsync over SSH takes connections');
  assert.equal(await page.locator('#ssh-address').textContent(),
    `ssh://127.0.0.1:${sshPort} (NetBackup)`);
  const sshLine = await page.locator('#ssh-command-line').textContent();
  assert.ok(sshLine === '…' || sshLine.startsWith(`rsync -a -e 'ssh -p ${sshPort}' ~/Documents/ `),
    sshLine);
  assert.equal(on.enable, true);
  assert.equal(on.enable_rsync_account, true);
  assert.equal(await page.locator('#daemon-badge').textContent(), 'running');
  assert.equal(await page.getByRole('switch', { name: 'Network backup service' }).isChecked(),
    true, 'the form shows the state read back');

  await page.getByRole('switch', { name: 'Network backup service' }).uncheck();
  await save();
  await saved();
  assert.ok(await eventually(async () => !(await canConnect(daemonPort))),
    'connections are refused');
  assert.equal((await stored()).enable, false);
  assert.equal((await stored()).enable_rsync_account, true);
  assert.equal(await page.locator('#daemon-badge').textContent(), 'stopped');
  assert.deepEqual(page.problems, []);
});

// "Use rsync accounts" off: what the page says is what the service does. The
// daemon lets nobody in; rsync over SSH, which never uses rsync accounts,
// still takes a user's key.
test('the rsync accounts switch says exactly which logins it stops', async () => {
  chmodSync(tree, 0o755);  // on a root sandbox SSH logins run as nobody
  const keyFile = path.join(tree, 'alice.key');
  const made = await runShell(`ssh-keygen -q -t ed25519 -N '' -f '${keyFile}'`);
  assert.equal(made.status, 0, made.output);
  sandbox(tree, 'user', 'key', 'add', 'alice', readFileSync(`${keyFile}.pub`, 'utf8').trim());
  const created = await api(host, ACCOUNT, 'create', { name: 'alice', password: 'pw' });
  assert.equal(created.success, true, JSON.stringify(created));

  await page.reload();
  await settle(page);
  await goTo(page, 'backup');
  await page.getByRole('switch', { name: 'Network backup service' }).check();
  await page.getByRole('switch', { name: 'Use rsync accounts' }).uncheck();
  await save();
  await saved();
  const on = await stored();
  assert.equal(on.enable, true);
  assert.equal(on.enable_rsync_account, false);
  const sshPort = Number(on.rsync_sshd_port);
  assert.ok(await eventually(() => canConnect(sshPort)), 'rsync over SSH takes connections');

  const help = await page.locator('#backup-accounts-help').textContent();
  assert.match(help.replace(/\s+/g, ' '),
    /nobody can log in to the daemon\. rsync over SSH does not use rsync accounts: a user's SSH keys log in either way/);
  await page.getByLabel('Account', { exact: true }).selectOption('alice');
  assert.equal(await page.locator('#command-note').textContent(),
    'rsync accounts are not in use: nobody can log in to the rsync daemon until they are. ' +
    "rsync over SSH with a user's key works either way.");

  const folder = path.join(tree, 'to-back-up');
  mkdirSync(folder, { recursive: true });
  writeFileSync(path.join(folder, 'notes.txt'), 'kept\n');
  const daemon = await runShell(await page.locator('#command-line').textContent(),
    { password: 'pw', cwd: tree });
  assert.notEqual(daemon.status, 0, 'the daemon lets nobody in');
  const ssh = `ssh -p ${sshPort} -i '${keyFile}' -o BatchMode=yes -o IdentitiesOnly=yes ` +
    `-o StrictHostKeyChecking=no -o UserKnownHostsFile='${path.join(tree, 'known_hosts')}'`;
  const overSsh = await runShell(`rsync -a -e "${ssh}" '${folder}/' alice@127.0.0.1:over-ssh/`,
    { cwd: tree });
  assert.equal(overSsh.status, 0, overSsh.output);
  assert.equal(readTreeFile(tree, 'volume1/NetBackup/over-ssh/notes.txt'), 'kept\n');

  await page.getByRole('switch', { name: 'Network backup service' }).uncheck();
  await save();
  await saved();
  assert.deepEqual(page.problems, []);
});
