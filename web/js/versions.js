// The versions view: the network backup's own settings (own folders,
// versions, retention: the form of netbackup_settings.js), the versions'
// free space and last failure, and the versions of the share or of one
// account, each with the exact command that restores it, ready to copy.
import { appliance } from './api.js';
import { $, announce, el, formatCount, setBanner } from './dom.js';
import { setUpNetBackupSettings, showNetBackupSettings } from './netbackup_settings.js';

const state = { settings: null, versions: [], chosen: '' };

function renderSettings(data) {
  showNetBackupSettings(data);
  const space = data.space;
  setBanner($('versions-space'), space && space.low
    ? `Low space: ${space.free_percent}% of the versions' volume is free. Free space or lower the retention.`
    : '');
  const failure = data.last_failure;
  setBanner($('versions-failure'), failure
    ? `The last version could not be taken (${failure.time}): ${failure.message}` : '');
}

function choose(version) {
  state.chosen = version ? version.name : '';
  $('restore-line').textContent = version ? version.restore_daemon : '…';
  $('restore-ssh-line').textContent = version && version.restore_ssh ? version.restore_ssh : '…';
  $('restore-copy').disabled = !version;
  for (const row of $('versions-rows').children) {
    row.setAttribute('aria-selected', String(row.dataset.name === state.chosen));
  }
}

function renderVersions(data) {
  state.versions = data.versions;
  const rows = data.versions.map((version) => {
    const button = el('button', { class: 'button', type: 'button', text: 'Restore command',
      'aria-label': `Restore command of ${version.name}` });
    button.addEventListener('click', () => choose(version));
    return el('tr', { 'data-name': version.name },
      el('th', { scope: 'row', class: 'name', text: version.name }),
      el('td', { text: version.files === null ? '?' : formatCount(version.files) }),
      el('td', { text: version.bytes_added === null ? '?' : formatCount(version.bytes_added) }),
      el('td', {}, button));
  });
  $('versions-rows').replaceChildren(...rows);
  $('versions-empty').hidden = rows.length > 0;
  $('versions-empty').textContent = data.enabled
    ? 'No versions yet: the first backup session makes one.'
    : 'Versions are off: switch them on in the settings above; the service takes them at its next start.';
  choose(data.versions.find((v) => v.name === state.chosen) || data.versions[0]);
}

async function readVersions() {
  setBanner($('versions-error'), '');
  const own = state.settings && state.settings.settings.own_folders.value;
  const account = $('versions-account').value;
  if (own && !account) {
    renderVersions({ enabled: true, versions: [] });
    $('versions-empty').textContent = 'Create an rsync account first.';
    return;
  }
  try {
    renderVersions(await appliance(own ? `versions/${encodeURIComponent(account)}` : 'versions'));
  } catch (error) {
    renderVersions({ enabled: true, versions: [] });
    setBanner($('versions-error'), `The versions cannot be read. ${error.message}`);
  }
}

export async function loadVersions() {
  fillVersionAccounts();
  try {
    state.settings = await appliance('netbackup');
    renderSettings(state.settings);
  } catch (error) {
    setBanner($('versions-error'), `The settings cannot be read. ${error.message}`);
    return;
  }
  $('versions-account-field').hidden = !state.settings.settings.own_folders.value;
  await readVersions();
}

// The accounts whose versions can be shown (own folders).
// The account names to offer, not yet in the list: built when this view
// shows, so a list of many accounts costs the accounts view nothing.
let pendingNames = null;

export function setVersionAccounts(names) {
  pendingNames = names;
  if (!$('view-versions').hidden) fillVersionAccounts();
}

function fillVersionAccounts() {
  if (!pendingNames) return;
  const names = pendingNames;
  pendingNames = null;
  const select = $('versions-account');
  const previous = select.value;
  select.replaceChildren(...names.map((name) => el('option', { value: name, text: name })));
  if (names.includes(previous)) select.value = previous;
}

async function copyRestore() {
  const text = $('restore-line').textContent;
  try {
    await navigator.clipboard.writeText(text);
  } catch (error) {
    const range = document.createRange();
    range.selectNodeContents($('restore-line'));
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
    announce('The command is selected: press Ctrl+C to copy it.');
    return;
  }
  announce('The restore command was copied.');
}

export function setUpVersions() {
  $('versions-account').addEventListener('change', readVersions);
  $('restore-copy').addEventListener('click', copyRestore);
  setUpNetBackupSettings(loadVersions);
}
