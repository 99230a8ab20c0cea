// The activity view: whether the rsync service runs now, each account's
// last backup, size and status (stale marked), the client addresses with
// failed logins and those blocked, and the sessions with a filter. All of
// it is read from the host's activity calls; nothing here changes state.
import { appliance } from './api.js';
import { $, el, setBanner } from './dom.js';

const RESULTS = ['ok', 'failed', 'login failed', 'cut', 'refused'];

function when(text) {
  if (!text) return 'never';
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? text : date.toLocaleString();
}

function bytes(value) {
  if (value === null || value === undefined) return '—';
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let amount = value;
  let unit = 0;
  while (amount >= 1024 && unit < units.length - 1) {
    amount /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${amount} B` : `${amount.toFixed(1)} ${units[unit]}`;
}

// The badge of an account: what an operator looks for first.
function status(account) {
  if (account.stale) {
    return { text: 'Stale', cls: 'warn', title: `No good backup within ${account.stale_after_hours} h` };
  }
  if (!account.last_backup) return { text: 'Never backed up', cls: 'off', title: '' };
  const failure = account.last_failure;
  if (failure && failure.at > account.last_backup && failure.result !== 'login failed') {
    return { text: 'Last backup failed', cls: 'bad', title: failure.cause };
  }
  return { text: 'Backed up', cls: 'on', title: '' };
}

function showService(service) {
  const line = $('activity-service');
  if (service.up) {
    const ssh = service.ssh_port ? `, rsync over SSH on port ${service.ssh_port}` : '';
    line.textContent = `The rsync service runs since ${when(service.since)}: the daemon on ` +
      `port ${service.daemon_port}${ssh}; ${service.connections} session(s) now.`;
  } else if (service.running) {
    line.textContent = 'The rsync service\'s listener runs, but not every port it serves ' +
      'accepts connections.';
  } else {
    line.textContent = 'The rsync service does not run now.';
  }
  const badge = $('activity-service-badge');
  badge.textContent = service.up ? 'running' : 'down';
  badge.className = `badge ${service.up ? 'on' : 'bad'}`;
}

function showAccounts(accounts) {
  const rows = $('activity-account-rows');
  rows.replaceChildren();
  for (const account of accounts) {
    const badge = status(account);
    const failure = account.last_failure;
    rows.append(el('tr', { 'data-account': account.name },
      el('th', { scope: 'row', class: 'name', text: account.name }),
      el('td', {}, el('span', { class: `badge ${badge.cls}`, text: badge.text, title: badge.title })),
      el('td', { text: when(account.last_backup) }),
      el('td', { text: failure ? `${when(failure.at)}: ${failure.result}${failure.cause ? ` (${failure.cause})` : ''}` : '—' }),
      el('td', { text: bytes(account.bytes_stored) }),
      el('td', { text: account.versions === null ? '—' : String(account.versions) }),
      el('td', { text: String(account.failed_logins) })));
  }
  $('activity-accounts-empty').hidden = accounts.length > 0;
  const stale = accounts.filter((a) => a.stale).length;
  $('activity-stale-count').textContent = stale
    ? `${stale} account(s) stale: no good backup within the expected interval.`
    : 'No account is stale.';
  const select = $('session-account');
  const chosen = select.value;
  select.replaceChildren(el('option', { value: '', text: 'Every account' }),
    ...accounts.map((a) => el('option', { value: a.name, text: a.name })));
  select.value = accounts.some((a) => a.name === chosen) ? chosen : '';
}

function showFailures(failures) {
  const rows = $('activity-failure-rows');
  rows.replaceChildren();
  for (const failure of failures) {
    rows.append(el('tr', {},
      el('th', { scope: 'row', class: 'name', text: failure.address }),
      el('td', { text: String(failure.failed_logins) }),
      el('td', { text: when(failure.last) }),
      el('td', { text: failure.accounts.join(', ') || '—' }),
      el('td', {}, failure.blocked_until
        ? el('span', { class: 'badge bad', text: `Blocked until ${when(failure.blocked_until)}` })
        : el('span', { class: 'badge off', text: 'Not blocked' }))));
  }
  $('activity-failures-empty').hidden = failures.length > 0;
  $('activity-failures-table').parentElement.hidden = failures.length === 0;
}

async function loadSessions() {
  const query = new URLSearchParams();
  const account = $('session-account').value;
  const result = $('session-result').value;
  if (account) query.set('account', account);
  if (result) query.set('result', result);
  query.set('limit', '100');
  setBanner($('sessions-error'), '');
  try {
    const data = await appliance(`activity/sessions?${query}`);
    const rows = $('activity-session-rows');
    rows.replaceChildren();
    for (const s of data.sessions) {
      rows.append(el('tr', {},
        el('td', { text: when(s.ended) }),
        el('th', { scope: 'row', class: 'name', text: s.account || '—' }),
        el('td', { text: s.address }),
        el('td', { text: s.path === 'ssh' ? 'SSH' : 'daemon' }),
        el('td', { text: s.direction || '—' }),
        el('td', { text: s.files === null ? '—' : String(s.files) }),
        el('td', { text: bytes(s.bytes) }),
        el('td', { text: `${s.result}${s.cause ? `: ${s.cause}` : ''}${s.exit_code !== null ? ` (exit ${s.exit_code})` : ''}` })));
    }
    $('sessions-count').textContent = `${data.sessions.length} session(s) shown, the newest first.`;
  } catch (error) {
    setBanner($('sessions-error'), `The sessions cannot be read. ${error.message}`);
  }
}

export async function loadActivity() {
  setBanner($('activity-error'), '');
  try {
    const data = await appliance('activity');
    showService(data.service);
    showAccounts(data.accounts);
    showFailures(data.failed_logins);
  } catch (error) {
    setBanner($('activity-error'), `The activity cannot be read. ${error.message}`);
    return;
  }
  await loadSessions();
}

export function setUpActivity() {
  const result = $('session-result');
  result.replaceChildren(el('option', { value: '', text: 'Every result' }),
    ...RESULTS.map((r) => el('option', { value: r, text: r })));
  $('session-filter').addEventListener('submit', (event) => {
    event.preventDefault();
    loadSessions();
  });
  $('activity-refresh').addEventListener('click', () => loadActivity());
}
