// The Chronar switch: set from the page, read back, and still so after a
// reload; a refused set is told in words and the switch shows what holds.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  CHRONAR, api, closePage, goTo, openPage, removeTree, sandbox, settle, signIn, startAppliance,
  stopAppliance, writeTreeFile,
} from './support.mjs';

let tree;
let host;
let browser;

before(async () => {
  ({ tree, host, browser } = await startAppliance());
});

after(() => stopAppliance({ tree, host, browser }));

test('the Chronar switch survives a reload', async () => {
  const page = await openPage(browser);
  await signIn(page, host, { view: 'chronar' });
  await settle(page);
  const toggle = page.getByRole('switch', { name: 'Chronar backup server' });
  assert.equal(await toggle.isChecked(), false);

  for (const wanted of [true, false, true]) {
    await toggle.setChecked(wanted);
    await page.getByRole('status').filter({ hasText: `Chronar backup server ${wanted ? 'on' : 'off'}` })
      .waitFor();
    await settle(page);
    assert.equal((await api(host, CHRONAR, 'get')).data.enable, wanted);
    await page.reload();
    await settle(page);
    await goTo(page, 'chronar');
    await settle(page);
    assert.equal(await toggle.isChecked(), wanted, `after a reload: ${wanted}`);
    assert.match(await page.locator('#chronar-state').textContent(), wanted ? /^On/ : /^Off/);
  }
  // Keyboard: Space on the focused switch turns it off.
  await toggle.focus();
  await page.keyboard.press('Space');
  await page.getByRole('status').filter({ hasText: 'Chronar backup server off' }).waitFor();
  await settle(page);
  assert.equal((await api(host, CHRONAR, 'get')).data.enable, false);
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('a refused set is told in words, and so is a switch that does not hold', async () => {
  const page = await openPage(browser);
  await signIn(page, host, { view: 'chronar' });
  await settle(page);
  const toggle = page.getByRole('switch', { name: 'Chronar backup server' });
  const banner = page.locator('#chronar-error');

  // The configuration folder cannot be made: a file stands in its way.
  removeTree(`${tree}/usr/orba/etc/chronar`);
  writeTreeFile(tree, 'usr/orba/etc/chronar', 'in the way\n');
  // click, not check: the switch flips back once the state is read.
  await toggle.click();
  await banner.filter({ hasText: 'The setting could not be applied' })
    .filter({ hasText: '(code 117)' }).waitFor();
  await settle(page);
  assert.equal(await toggle.isChecked(), false, 'the switch shows what holds');
  removeTree(`${tree}/usr/orba/etc/chronar`);

  // Without the capability the set is taken, yet the switch stays off.
  sandbox(tree, 'capability', 'support_chronar_server', 'no');
  await toggle.click();
  await banner.filter({ hasText: 'the switch reads off' }).waitFor();
  await settle(page);
  assert.equal(await toggle.isChecked(), false);
  assert.equal((await api(host, CHRONAR, 'get')).data.enable, false);
  await closePage(page);
});
