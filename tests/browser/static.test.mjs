// The host serving the page's files: content types, the security headers,
// no listing, no way out of the page's folder; and the host's own calls.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import http from 'node:http';
import { startAppliance, startHost, stopAppliance, stopHost, writeTreeFile } from './support.mjs';

let tree;
let host;

before(async () => {
  ({ tree, host } = await startAppliance({ browser: false }));
});

after(() => stopAppliance({ tree, host }));

// A raw GET: the path goes out exactly as written (no "." or ".." folding).
function get(path, headers = {}, to = host) {
  return new Promise((resolve, reject) => {
    const request = http.request({ host: '127.0.0.1', port: to.port, path, method: 'GET',
      headers }, (response) => {
      let body = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers,
        body }));
    });
    request.on('error', reject);
    request.end();
  });
}

const POLICY_PARTS = ["default-src 'none'", "script-src 'self'", "style-src 'self'",
  "frame-ancestors 'none'"];

test('the page and its files come with their types and the security headers', async () => {
  const cases = [
    { path: '/', type: 'text/html; charset=utf-8', holds: '<script type="module" src="js/app.js">' },
    { path: '/index.html', type: 'text/html; charset=utf-8', holds: '<title>' },
    { path: '/js/app.js', type: 'text/javascript; charset=utf-8', holds: 'import' },
    { path: '/css/app.css', type: 'text/css; charset=utf-8', holds: 'prefers-color-scheme' },
    { path: '/icon.svg', type: 'image/svg+xml', holds: '<svg' },
  ];
  for (const c of cases) {
    const answer = await get(c.path);
    assert.equal(answer.status, 200, c.path);
    assert.equal(answer.headers['content-type'], c.type, c.path);
    assert.ok(answer.body.includes(c.holds), c.path);
    const policy = answer.headers['content-security-policy'] || '';
    for (const part of POLICY_PARTS) assert.ok(policy.includes(part), `${c.path}: ${part}`);
    assert.ok(!policy.includes('unsafe-inline'), c.path);
    assert.equal(answer.headers['x-content-type-options'], 'nosniff', c.path);
    assert.equal(answer.headers['referrer-policy'], 'no-referrer', c.path);
  }
});

test('no listing, no hidden files, no way out of the folder', async () => {
  const refused = [
    '/js/', '/css', '/js', '//index.html', '/../CMakeLists.txt', '/js/../../README.md',
    '/%2e%2e/README.md', '/js/%2e%2e/%2e%2e/README.md', '/..%2fREADME.md', '/%2e%2e%2fREADME.md',
    '/../../../../../../etc/passwd', '/.git/config', '/js/.hidden.js', '/index.html%00.js',
    '/index.html/', '/no-such-file.html', '/README.md', `/${'a/'.repeat(300)}x.js`,
    `/${'x'.repeat(7000)}.js`,
  ];
  for (const path of refused) {
    const answer = await get(path);
    assert.equal(answer.status, 404, `${path.slice(0, 60)} answered ${answer.status}`);
    assert.equal(answer.headers['x-content-type-options'], 'nosniff');
    assert.ok(!answer.body.includes('cmake_minimum_required'));
    assert.ok(!answer.body.includes('root:'));
  }
  const webapi = await get('/webapi');
  assert.equal(webapi.status, 401, 'the module API keeps its own route');
});

test('a reload gets 304 for the files it kept, with the same headers and no body', async () => {
  for (const path of ['/', '/js/app.js', '/views.html']) {
    const first = await get(path);
    assert.equal(first.status, 200, path);
    assert.match(first.headers.etag, /^"[^"]+"$/, path);
    const again = await get(path, { 'If-None-Match': first.headers.etag });
    assert.equal(again.status, 304, path);
    assert.equal(again.body, '', path);
    assert.equal(again.headers.etag, first.headers.etag, path);
    assert.equal(again.headers['content-security-policy'], first.headers['content-security-policy']);
    assert.equal((await get(path, { 'If-None-Match': '"stale"' })).status, 200, path);
  }
});

test('the page\'s scripts put no text into the document as markup', () => {
  const folder = new URL('../../web/js/', import.meta.url);
  const files = readdirSync(folder).filter((file) => file.endsWith('.js'));
  assert.ok(files.includes('app.js'));
  for (const file of files) {
    const source = readFileSync(new URL(file, folder), 'utf8');
    for (const sink of ['innerHTML', 'outerHTML', 'insertAdjacentHTML', 'document.write',
      'eval(', 'new Function', 'setAttribute(\'style']) {
      assert.ok(!source.includes(sink), `${file} uses ${sink}`);
    }
    // Markup is parsed in one place only: the other views' sections, from
    // the page's own views.html.
    const parses = source.match(/parseFromString|createContextualFragment|DOMParser/g) || [];
    if (file === 'app.js') {
      assert.deepEqual(parses, ['DOMParser', 'parseFromString'], file);
      assert.match(source, /fetch\('views\.html'[^]*?new DOMParser\(\)\.parseFromString\(/, file);
    } else {
      assert.deepEqual(parses, [], `${file} parses markup`);
    }
  }
});

test('the page\'s one inline script is the one its security policy allows, by hash', async () => {
  const { createHash } = await import('node:crypto');
  const page = await get('/');
  const scripts = [...page.body.matchAll(/<script(?:\s[^>]*)?>([\s\S]*?)<\/script>/g)]
    .filter((match) => !/\ssrc=/.test(match[0].slice(0, match[0].indexOf('>'))));
  assert.equal(scripts.length, 1, 'index.html has one inline script');
  const hash = createHash('sha256').update(scripts[0][1], 'utf8').digest('base64');
  const policy = page.headers['content-security-policy'];
  const scriptSources = policy.split(';').map((part) => part.trim())
    .find((part) => part.startsWith('script-src ')).split(/\s+/).slice(1);
  assert.deepEqual(scriptSources, ["'self'", `'sha256-${hash}'`]);
  assert.ok(!policy.includes('unsafe-inline'), policy);
});

test('counts are written as en-US writes them', async () => {
  const { formatCount } = await import('../../web/js/dom.js');
  for (const n of [0, 7, 999, 1000, 10000, 100000, 1234567, 9007199254740991, -1, -1000,
    -123456, 1.5, 12345.678]) {
    assert.equal(formatCount(n), n.toLocaleString('en-US'), String(n));
  }
});

test('a Host header that does not name this machine is refused', async () => {
  const answer = await get('/', { Host: 'attacker.example:80' });
  assert.equal(answer.status, 403);
  const call = await get('/appliance/v1/users', { Host: 'attacker.example',
    Authorization: `Bearer ${host.token}` });
  assert.equal(call.status, 403);
  assert.equal(JSON.parse(call.body).error.code, 107);
});

test('the host\'s own calls: users and daemon address, with the token only', async () => {
  const auth = { Authorization: `Bearer ${host.token}` };
  const users = await get('/appliance/v1/users', auth);
  assert.equal(users.status, 200);
  assert.equal(users.headers['content-type'], 'application/json');
  const list = JSON.parse(users.body).data.users;
  assert.deepEqual(list.map((u) => [u.name, u.kind]),
    [['admin', 'local'], ['alice', 'local'], ['bob', 'local'], ['carol', 'domain']]);
  assert.equal(list[1].description, 'Alice, local user');
  assert.equal(typeof list[1].uid, 'number');

  const info = JSON.parse((await get('/appliance/v1/info', auth)).body).data;
  assert.equal(info.rsync_daemon.host, '127.0.0.1');
  assert.equal(info.rsync_daemon.share, 'NetBackup');
  assert.ok(info.rsync_daemon.port > 0);

  for (const headers of [{}, { Authorization: 'Bearer wrong' }, { Authorization: host.token }]) {
    const refused = await get('/appliance/v1/users', headers);
    assert.equal(refused.status, 401);
    assert.equal(JSON.parse(refused.body).error.code, 105);
  }
  const unknown = await get('/appliance/v1/nothing', auth);
  assert.equal(unknown.status, 404);
  assert.equal(JSON.parse(unknown.body).error.code, 102);
});

test('--web-root names the page folder; a missing one is refused at start', async () => {
  writeTreeFile(tree, 'other-page/index.html', '<!doctype html><title>other</title>');
  const other = await startHost(tree, ['--web-root', `${tree}/other-page`]);
  try {
    const answer = await get('/', {}, other);
    assert.equal(answer.status, 200);
    assert.ok(answer.body.includes('<title>other</title>'));
    assert.equal((await get('/js/app.js', {}, other)).status, 404);
  } finally {
    await stopHost(other);
  }
  await assert.rejects(startHost(tree, ['--web-root', `${tree}/missing`]),
    /cannot find the page folder/);
});
