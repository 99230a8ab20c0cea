// Signing in with the host's token: refused with a message when wrong, kept
// for the tab only, a refused token sends the tab back to the sign-in, and
// the one-step address (#token=...) never reaches the host.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  closePage, goTo, openPage, readTreeFile, settle, signIn, startAppliance, stopAppliance,
} from './support.mjs';

let tree;
let host;
let browser;

before(async () => {
  ({ tree, host, browser } = await startAppliance());
});

after(() => stopAppliance({ tree, host, browser }));

test('a wrong token is refused with a message, the right one opens the page', async () => {
  const page = await openPage(browser);
  await page.goto(host.url);
  const token = page.getByLabel('Host token');
  assert.equal(await token.evaluate((node) => node === document.activeElement), true,
    'the token field has the focus');
  await token.fill('0'.repeat(64));
  await page.keyboard.press('Enter');
  const alert = page.locator('#signin-error');
  await alert.filter({ hasText: 'refused this token' }).waitFor();
  assert.equal(await alert.getAttribute('role'), 'alert');
  assert.equal(await token.getAttribute('aria-invalid'), 'true');
  assert.equal(await page.evaluate(() => sessionStorage.length), 0, 'a refused token is not kept');

  await page.getByRole('button', { name: 'Sign in' }).click();
  await alert.filter({ hasText: 'Enter the token' }).waitFor();

  await token.fill(host.token);
  await page.keyboard.press('Enter');
  await page.getByRole('heading', { level: 1, name: 'Rsync accounts' }).waitFor();
  assert.equal(await page.locator('#signin-view').isHidden(), true);

  // Kept for this tab: a reload stays signed in, another tab must sign in.
  await page.reload();
  await page.getByRole('heading', { level: 1, name: 'Rsync accounts' }).waitFor();
  const other = await page.context().newPage();
  await other.goto(host.url);
  await other.getByLabel('Host token').waitFor();
  assert.equal(await other.locator('#app-view').isHidden(), true);
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('a token the host no longer takes returns to the sign-in with a message', async () => {
  const page = await openPage(browser);
  await signIn(page, host);
  await page.evaluate(() => sessionStorage.setItem('orba.host.token', 'f'.repeat(64)));
  await page.getByRole('link', { name: 'Chronar' }).click();
  await page.locator('#signin-error').filter({ hasText: 'Sign in again' }).waitFor();
  assert.equal(await page.locator('#app-view').isHidden(), true);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('orba.host.token')), null);

  // Signing out forgets the token too.
  await signIn(page, host);
  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.getByLabel('Host token').waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.length), 0);
  await closePage(page);
});

test('the one-step address signs in and leaves no token in the address or the records', async () => {
  const page = await openPage(browser);
  const seen = [];
  page.on('request', (request) => seen.push(request.url()));
  await page.goto(`${host.url}#token=${host.token}`);
  await page.getByRole('heading', { level: 1, name: 'Rsync accounts' }).waitFor();
  assert.ok(!page.url().includes(host.token), page.url());
  assert.ok(seen.length > 0);
  for (const url of seen) assert.ok(!url.includes(host.token), url);
  assert.ok(!readTreeFile(tree, 'var/log/orba-host/audit.log').includes(host.token));
  assert.ok(!host.stderr().includes(host.token));

  // A wrong token in the address is refused like a typed one.
  await page.goto(`${host.url}#token=${'1'.repeat(64)}`);
  await page.locator('#signin-error').filter({ hasText: 'refused this token' }).waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.length), 0);
  await closePage(page);
});

test('the one-step address lists once, before anything else is asked of the host', async () => {
  const page = await openPage(browser);
  const seen = [];
  const events = [];
  let listSent;
  const sent = new Promise((resolve) => { listSent = resolve; });
  page.on('request', (request) => {
    const path = new URL(request.url()).pathname;
    const list = (request.postData() || '').includes('"method":"list"');
    seen.push({ path, body: request.postData() || '' });
    events.push(`sent ${path}${list ? ' list' : ''}`);
    if (list) listSent();
  });
  page.on('response', (response) => events.push(`answered ${new URL(response.url()).pathname}`));
  // The page's module is held back until the list has gone out: the list
  // needs none of the page's modules (the page's inline first script sends
  // it), however the answers of the other files race with it.
  let heldUntilListed = false;
  await page.route('**/js/app.js', async (route) => {
    let timer;
    heldUntilListed = await Promise.race([
      sent.then(() => true), new Promise((resolve) => { timer = setTimeout(resolve, 10000, false); }),
    ]);
    clearTimeout(timer);
    await route.continue();
  });
  await page.goto(`${host.url}#token=${host.token}`);
  await page.getByRole('heading', { level: 1, name: 'Rsync accounts' }).waitFor();
  await settle(page);
  const calls = seen.filter((r) => r.path === '/webapi' || r.path.startsWith('/appliance/'));
  assert.equal(calls.filter((r) => r.body.includes('"method":"list"')).length, 1, JSON.stringify(calls));
  assert.match(calls[0].body, /"method":"list"/);
  const order = JSON.stringify(events);
  assert.equal(heldUntilListed, true, order);
  // The other views' code and markup come after the list was sent, unasked.
  const listed = events.indexOf('sent /webapi list');
  assert.ok(events.indexOf('sent /js/backup.js') > listed, order);
  assert.ok(events.indexOf('sent /views.html') > listed, order);
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

// The other views come after the first one: their code (a module) and
// their markup (views.html). Either fetch failing is told, leaves the view
// shown as it was, and the next ask loads the view, whose section is then
// in the page once.
for (const [what, route] of [['code', '**/js/versions.js'], ['markup', '**/views.html']]) {
  test(`a view whose ${what} cannot be fetched says so, and opens when asked again`, async () => {
    const page = await openPage(browser);
    await page.route(route, (request) => request.abort());
    await signIn(page, host);
    const versionsLink = page.getByRole('navigation', { name: 'Sections' })
      .getByRole('link', { name: 'Versions' });
    await versionsLink.click();
    await page.locator('#toast').filter({ hasText: 'This view cannot be loaded' }).waitFor();
    assert.equal(await page.locator('#view-versions').isHidden(), true);
    assert.equal(await page.locator('#view-accounts').isVisible(), true);
    assert.ok(page.url().endsWith('#accounts'), page.url());

    await page.unroute(route);
    await goTo(page, 'versions');
    await page.getByRole('heading', { level: 1, name: 'Versions' }).waitFor();
    assert.equal(await page.locator('#view-accounts').isHidden(), true);
    assert.equal(await page.locator('section#view-versions').count(), 1);
    assert.equal(await page.locator('section#view-backup').count(), 1);
    // Only the refused fetch itself shows on the console.
    assert.deepEqual(page.problems.filter((problem) => !problem.includes('net::ERR_FAILED')), []);
    await closePage(page);
  });
}

test('a view of the later markup opens straight from its address, with the focus on it', async () => {
  const page = await openPage(browser);
  await signIn(page, host);
  await page.goto(`${host.url}#keys`);
  await page.reload();
  await page.getByRole('heading', { level: 1, name: 'SSH keys' }).waitFor();
  await page.waitForFunction(() => document.activeElement?.id === 'keys-title');
  assert.equal(await page.locator('#view-accounts').isHidden(), true);
  assert.equal(await page.locator('section.view').count(), 6);
  // The accounts' own markup stays in the page itself: it draws without
  // waiting for the other views.
  const index = await (await fetch(host.url)).text();
  assert.match(index, /id="view-accounts"/);
  assert.doesNotMatch(index, /id="view-keys"/);
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('a list that is slow to answer shows the view\'s frame with a loading line meanwhile', async () => {
  const page = await openPage(browser);
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/webapi', async (route) => {
    await held;
    await route.continue();
  });
  await page.goto(`${host.url}#token=${host.token}`);
  const count = page.locator('#account-count');
  await count.filter({ hasText: 'Loading the accounts…' }).waitFor();
  assert.equal(await page.locator('#app-view').isVisible(), true);
  assert.equal(await page.locator('#account-rows tr').count(), 0);
  release();
  await count.filter({ hasText: /^\d+ accounts?$/ }).waitFor();
  assert.equal(await page.locator('#signin-view').isHidden(), true);
  await closePage(page);
});
