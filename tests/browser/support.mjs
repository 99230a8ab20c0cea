// What every browser test needs: a fresh appliance tree, the real host on a
// free port (started here, stopped by its pid), Debian's Chromium driven by
// Playwright, the accessibility check, screenshots and the real rsync client.
import { spawn, spawnSync } from 'node:child_process';
import {
  chmodSync, mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync,
} from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const here = path.dirname(fileURLToPath(import.meta.url));

function need(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the browser tests through CTest (make test)`);
  return value;
}

let playwright;
try {
  playwright = require('playwright-core');
} catch (error) {
  throw new Error('playwright-core is not installed: run tools/install-browser-tools.sh ' +
    '(make test and make deps do)');
}

export const ACCOUNT = 'ORBA.Core.FileServ.Rsync.Account';
export const BACKUP = 'ORBA.Backup.Service.NetworkBackup';
export const CHRONAR = 'ORBA.Backup.Service.Chronar';

export const HOST_BINARY = () => need('ORBA_HOST');
export const MODULE = () => need('ORBA_MODULE');
export const SANDBOX_BINARY = () => need('ORBA_SANDBOX');
export const CHROMIUM = process.env.ORBA_CHROMIUM || '/usr/bin/chromium';
export const SCREENSHOTS = () => need('ORBA_SCREENSHOTS');

// Generous: sanitizer builds and a loaded machine are slow.
export const START_MS = 60000;
export const STEP_MS = 30000;

export const SIZES = {
  desktop: { width: 1280, height: 800 },
  phone: { width: 390, height: 844 },
};

// A loopback port for a server started later, reserved for this process's
// life as tests/support/loopback.h reserves one (the same abstract socket
// name, so the C++ tests pass over it too), below the kernel's ephemeral
// range: nothing takes it before the server binds it.
const reservations = [];

function bindsOn(port, options) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(null));
    server.listen({ ...options, port }, () => resolve(server));
  });
}

function reservePort(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(null));
    server.listen({ path: `\0orba-test-port-${port}` }, () => {
      server.unref();  // held, but keeps no test alive
      resolve(server);
    });
  });
}

export async function freePort() {
  let ephemeralLow = 32768;
  try {
    ephemeralLow = Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8')
      .trim().split(/\s+/)[0]) || 32768;
  } catch { /* the usual range */ }
  const low = Math.max(10000, ephemeralLow - 20000);
  const span = ephemeralLow - low;
  const first = Math.floor(Math.random() * Math.max(span, 1));
  for (let step = 0; span >= 1000 && step < span; step++) {
    const port = low + (first + step) % span;
    const reservation = await reservePort(port);
    if (!reservation) continue;
    const probe = await bindsOn(port, { host: '127.0.0.1', exclusive: true });
    if (probe) {
      await new Promise((resolve) => probe.close(resolve));
      reservations.push(reservation);
      return port;
    }
    reservation.close();
  }
  const probe = await bindsOn(0, { host: '127.0.0.1' });
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

export function sandbox(tree, ...args) {
  const run = spawnSync(SANDBOX_BINARY(), ['--root', tree, ...args], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`orba-sandbox ${args.join(' ')}: ${run.stderr}`);
  return run.stdout;
}

// A new tree as `make run` makes it (demo users, /volume1, ssh port 22),
// with the rsync daemon on a free port of its own.
export async function makeTree() {
  const tree = mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), 'orba-browser-'));
  sandbox(tree, 'init', '--demo');
  const daemonPort = await freePort();
  sandbox(tree, 'daemon-port', String(daemonPort));
  return { tree, daemonPort };
}

// Folders are opened up first: a version's folders are read-only, which
// stops a user other than root from emptying them. Links are never followed.
function openUpFolders(folder) {
  try {
    chmodSync(folder, 0o700);
    for (const entry of readdirSync(folder, { withFileTypes: true })) {
      if (entry.isDirectory()) openUpFolders(path.join(folder, entry.name));
    }
  } catch (error) {
    // What cannot be opened up, rmSync names.
  }
}

export function removeTree(tree) {
  openUpFolders(tree);
  rmSync(tree, { recursive: true, force: true });
}

export function treeFile(tree, relative) {
  return path.join(tree, relative);
}

export function readTreeFile(tree, relative) {
  try {
    return readFileSync(path.join(tree, relative), 'utf8');
  } catch (error) {
    return '';
  }
}

export function writeTreeFile(tree, relative, content) {
  mkdirSync(path.dirname(path.join(tree, relative)), { recursive: true });
  writeFileSync(path.join(tree, relative), content);
}

// Starts orba-host in tree on a free port; resolves once it listens.
export function startHost(tree, extraArgs = []) {
  const child = spawn(HOST_BINARY(), ['--root', tree, '--listen', '127.0.0.1:0',
    '--module', MODULE(), ...extraArgs], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  let errors = '';
  child.stderr.on('data', (chunk) => { errors += chunk; });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`the host did not start: ${output}${errors}`));
    }, START_MS);
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the host ended (${code}): ${output}${errors}`));
    });
    child.stdout.on('data', (chunk) => {
      output += chunk;
      const match = /http:\/\/127\.0\.0\.1:(\d+)\//.exec(output);
      if (!match) return;
      clearTimeout(timer);
      child.removeAllListeners('exit');
      const token = readTreeFile(tree, 'etc/orba/host.token').trim();
      resolve({ child, pid: child.pid, port: Number(match[1]),
        url: `http://127.0.0.1:${match[1]}/`, token, tree, stderr: () => errors });
    });
  });
}

// SIGTERM to the host's pid; SIGKILL when it does not end in time.
export function stopHost(host) {
  if (!host || host.child.exitCode !== null || host.child.signalCode !== null) {
    return Promise.resolve();
  }
  return new Promise((resolve) => {
    const timer = setTimeout(() => host.child.kill('SIGKILL'), STEP_MS);
    host.child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    process.kill(host.pid, 'SIGTERM');
  });
}

// A module call made by the test itself, to set up or check state.
export async function api(host, apiName, method, params = {}) {
  const response = await fetch(`${host.url}webapi`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${host.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ api: apiName, version: 1, method, params }),
  });
  return response.json();
}

export async function launchBrowser() {
  return playwright.chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    // Playwright adds --no-sandbox itself (the tests may run as root) and a
    // fresh profile folder for every launch.
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// What a test file shares: a tree as makeTree makes it, prepare(tree) run on
// it, the host started on it, ready(host) run against it, and (unless browser
// is false) the browser. Resolves to { tree, daemonPort, host, browser }; on a
// failure what came up is stopped again before it rejects.
export async function startAppliance({ prepare, ready, browser = true } = {}) {
  const app = {};
  try {
    Object.assign(app, await makeTree());
    if (prepare) await prepare(app.tree);
    app.host = await startHost(app.tree);
    if (ready) await ready(app.host);
    if (browser) app.browser = await launchBrowser();
    return app;
  } catch (error) {
    await stopAppliance(app);
    throw error;
  }
}

// Closes the browser, stops the host and removes the tree, each if it is
// there.
export async function stopAppliance({ tree, host, browser } = {}) {
  await browser?.close();
  await stopHost(host);
  if (tree) removeTree(tree);
}

// A page at one size and colour scheme. Problems the page reports (script
// errors, refused content, failed loads of its own files) are collected in
// page.problems for the test to check.
export async function openPage(browser, { size = 'desktop', colorScheme = 'light' } = {}) {
  const context = await browser.newContext({ viewport: SIZES[size], colorScheme,
    reducedMotion: 'reduce' });
  context.setDefaultTimeout(STEP_MS);
  // What the page's security policy refused (an inline script or style,
  // an outside address), for the tests to check.
  await context.addInitScript(() => {
    window.cspViolations = [];
    document.addEventListener('securitypolicyviolation', (event) => {
      window.cspViolations.push(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (error) => page.problems.push(`script error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error' && !/status of 40[13]/.test(message.text())) {
      page.problems.push(`console: ${message.text()}`);
    }
  });
  page.on('response', (response) => {
    if (response.status() === 404) page.problems.push(`404: ${response.url()}`);
  });
  trackCalls(page);
  return page;
}

// The page's requests in flight and when the last one began or ended, for
// settle.
const QUIET_MS = 500;
const calls = new WeakMap();

function trackCalls(page) {
  if (calls.has(page)) return calls.get(page);
  const tracked = { inFlight: 0, lastChange: Date.now() };
  const ended = () => {
    tracked.inFlight = Math.max(0, tracked.inFlight - 1);
    tracked.lastChange = Date.now();
  };
  page.on('request', () => {
    tracked.inFlight += 1;
    tracked.lastChange = Date.now();
  });
  page.on('requestfinished', ended);
  page.on('requestfailed', ended);
  calls.set(page, tracked);
  return tracked;
}

export async function closePage(page) {
  await page.context().close();
}

export async function signIn(page, host, { view = 'accounts' } = {}) {
  await page.goto(host.url);
  await page.getByLabel('Host token').fill(host.token);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('heading', { level: 1, name: 'Rsync accounts' }).waitFor();
  if (view !== 'accounts') await goTo(page, view);
}

// Back to the accounts view of a signed-in tab, dialogs closed.
export async function home(page, host) {
  await page.goto(`${host.url}#accounts`);
  await page.reload();
  await page.getByRole('heading', { level: 1, name: 'Rsync accounts' }).waitFor();
}

const VIEW_LINKS = {
  accounts: 'Rsync accounts', backup: 'Network backup', versions: 'Versions', keys: 'SSH keys',
  chronar: 'Chronar', activity: 'Activity',
};
const VIEW_TITLES = {
  accounts: 'Rsync accounts', backup: 'Network backup', versions: 'Versions', keys: 'SSH keys',
  chronar: 'Chronar backup server', activity: 'Activity',
};

export async function goTo(page, view) {
  await page.getByRole('navigation', { name: 'Sections' })
    .getByRole('link', { name: VIEW_LINKS[view] }).click();
  await page.getByRole('heading', { level: 1, name: VIEW_TITLES[view] }).waitFor();
}

// Waits until the page has had no call to the host in flight for QUIET_MS,
// counted from now: the calls of a view just shown are answered and drawn.
// (The load state "networkidle" is reached once per navigation, so after
// the first it would wait for nothing.)
export async function settle(page) {
  const tracked = trackCalls(page);
  const since = Date.now();
  const deadline = since + STEP_MS;
  while (tracked.inFlight > 0 || Date.now() - Math.max(tracked.lastChange, since) < QUIET_MS) {
    if (Date.now() > deadline) {
      throw new Error(`the page still had ${tracked.inFlight} call(s) in flight after ${STEP_MS} ms`);
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const AXE_SOURCE = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// The accessibility findings of impact serious or critical, as texts.
export async function axeFindings(page) {
  // Evaluated through the debugging protocol, which the page's own policy
  // (scripts from the host only) does not cover.
  await page.evaluate(AXE_SOURCE);
  const results = await page.evaluate(() => window.axe.run(document, {
    resultTypes: ['violations'],
  }));
  return results.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.help} at ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

export async function screenshot(page, name) {
  mkdirSync(SCREENSHOTS(), { recursive: true });
  const file = path.join(SCREENSHOTS(), `${name}.png`);
  await page.screenshot({ path: file, fullPage: false });
  return file;
}

// Runs a command line with sh (as an operator pastes it), with the password
// in RSYNC_PASSWORD. Resolves to {status, output}.
export function runShell(commandLine, { password = '', cwd } = {}) {
  return new Promise((resolve) => {
    const child = spawn('/bin/sh', ['-c', commandLine], {
      cwd,
      env: { PATH: '/usr/bin:/bin', HOME: cwd || os.tmpdir(), RSYNC_PASSWORD: password,
        LC_ALL: 'C.UTF-8' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    child.stdout.on('data', (chunk) => { output += chunk; });
    child.stderr.on('data', (chunk) => { output += chunk; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 120000);
    child.on('exit', (status) => {
      clearTimeout(timer);
      resolve({ status, output });
    });
  });
}

// Whether a TCP connection to 127.0.0.1:port is accepted.
export function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.setTimeout(10000);
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
    socket.once('timeout', () => { socket.destroy(); resolve(false); });
  });
}

// Polls check() until it holds or the deadline passes.
export async function eventually(check, ms = STEP_MS) {
  const deadline = Date.now() + ms;
  for (;;) {
    if (await check()) return true;
    if (Date.now() > deadline) return false;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

export { here };
