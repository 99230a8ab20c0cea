// Every view at a desktop's 1280x800 and a phone's 390x844, in the light
// and the dark scheme: no serious or critical accessibility finding (axe),
// nothing refused by the page's security policy, and a screenshot of each
// under the build folder.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  ACCOUNT, api, axeFindings, closePage, goTo, home, openPage, screenshot, settle, signIn,
  startAppliance, stopAppliance,
} from './support.mjs';

let tree;
let host;
let browser;

before(async () => {
  ({ tree, host, browser } = await startAppliance({
    ready: async (started) => {
      for (const name of ['admin', 'alice', 'bob']) {
        const answer = await api(started, ACCOUNT, 'create', { name, password: `${name} secret` });
        assert.equal(answer.success, true);
      }
    },
  }));
});

after(() => stopAppliance({ tree, host, browser }));

// Each view: how to reach it from a signed-in page showing the accounts.
const VIEWS = [
  { name: 'accounts', open: async () => {} },
  { name: 'create-dialog', open: async (page) => {
    await page.getByRole('button', { name: 'Create account' }).click();
    await page.getByRole('dialog', { name: 'Create rsync account' }).waitFor();
    await page.getByLabel('System user').selectOption('carol');
  } },
  { name: 'password-dialog', open: async (page) => {
    await page.getByRole('checkbox', { name: 'Select alice' }).check();
    await page.getByRole('button', { name: 'Change password of alice' }).click();
    await page.getByRole('dialog', { name: 'Change password' }).waitFor();
  } },
  { name: 'delete-dialog', open: async (page) => {
    await page.getByRole('checkbox', { name: 'Select alice' }).check();
    await page.getByRole('checkbox', { name: 'Select bob' }).check();
    await page.getByRole('button', { name: /Delete selected/ }).click();
    await page.getByRole('dialog', { name: 'Delete 2 rsync accounts?' }).waitFor();
  } },
  { name: 'backup', open: (page) => goTo(page, 'backup') },
  { name: 'versions', open: (page) => goTo(page, 'versions') },
  { name: 'keys', open: (page) => goTo(page, 'keys') },
  { name: 'chronar', open: (page) => goTo(page, 'chronar') },
  { name: 'activity', open: (page) => goTo(page, 'activity') },
];

for (const size of ['desktop', 'phone']) {
  for (const colorScheme of ['light', 'dark']) {
    test(`every view at ${size} size in the ${colorScheme} scheme`, async () => {
      const findings = [];
      const suffix = `${size}-${colorScheme}`;

      const page = await openPage(browser, { size, colorScheme });
      await page.goto(host.url);
      await page.getByLabel('Host token').waitFor();
      findings.push(...(await axeFindings(page)).map((f) => `signin: ${f}`));
      await screenshot(page, `signin-${suffix}`);

      await signIn(page, host);
      for (const view of VIEWS) {
        await home(page, host);
        await settle(page);
        await view.open(page);
        await settle(page);
        // Let transitions end before the picture and the contrast check.
        await page.waitForTimeout(250);
        findings.push(...(await axeFindings(page)).map((f) => `${view.name}: ${f}`));
        await screenshot(page, `${view.name}-${suffix}`);
      }
      const violations = await page.evaluate(() => window.cspViolations || []);
      assert.deepEqual(findings, []);
      assert.deepEqual(violations, []);
      assert.deepEqual(page.problems, []);
      await closePage(page);
    });
  }
}
