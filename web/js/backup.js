// The network backup view: the service and account switches and the port of
// rsync over SSH, saved with one "set" and read back; what runs (the live
// state: up or not, since when, the connections, a port change waiting, the
// last failed start); the address clients reach now and the rsync command
// that backs a folder up.
import { BACKUP_API, appliance, call } from './api.js';
import { $, announce, busy, el, setBanner } from './dom.js';

const state = {
  stored: null,   // the last state read: enable, enable_rsync_account, rsync_sshd_port
  daemon: null,   // {host, port, share}
  ssh: null,      // rsync over SSH: {host, port, share}
  accounts: [],
  live: null,     // GET /appliance/v1/service
};

const LIVE_POLL_MS = 5000;
const liveListeners = [];

// fn(live) runs whenever the live state was read.
export function onLiveState(fn) {
  liveListeners.push(fn);
}

// The port text as the form checks it before sending: "" when fine, else
// what is wrong.
export function portProblem(text) {
  if (text === '') return 'Enter a port.';
  if (!/^[0-9]+$/.test(text)) return 'Use digits only.';
  if (text.length > 1 && text[0] === '0') return 'Write the port without leading zeros.';
  const port = Number(text);
  if (port < 1 || port > 65535) return 'Use a port from 1 to 65535.';
  return '';
}

function checkPort() {
  const input = $('backup-port');
  const problem = portProblem(input.value.trim());
  $('backup-port-error').textContent = problem;
  input.setAttribute('aria-invalid', problem ? 'true' : 'false');
  return problem;
}

function describeState(s) {
  return [
    s.enable ? 'The service is on' : 'The service is off',
    s.enable_rsync_account ? 'rsync accounts are in use' : 'rsync accounts are not in use',
    `rsync over SSH uses port ${s.rsync_sshd_port}`,
  ].join(' · ');
}

function showStored(fillForm) {
  const s = state.stored;
  if (!s) return;
  $('backup-state').textContent = `Now: ${describeState(s)}.`;
  if (fillForm) {
    $('backup-enable').checked = s.enable;
    $('backup-accounts').checked = s.enable_rsync_account;
    $('backup-port').value = s.rsync_sshd_port;
    checkPort();
  }
  showLive();
}

function when(seconds) {
  return new Date(seconds * 1000).toLocaleString();
}

// The badge word for what runs: from the live state, never from the stored
// switch.
export function liveBadge(live) {
  if (!live) return { text: '…', kind: 'off' };
  if (live.up) return { text: 'running', kind: 'on' };
  if (live.running) return { text: 'not accepting', kind: 'warn' };
  if (live.enabled) return { text: 'down', kind: 'bad' };
  return { text: 'stopped', kind: 'off' };
}

// The live state in words.
export function describeLive(live) {
  if (!live) return '';
  const parts = [];
  if (live.up) {
    parts.push(`Running since ${when(live.since)}`);
  } else if (live.running) {
    const closed = [['rsync_daemon', 'the daemon port'], ['rsync_ssh', 'the SSH port']]
      .filter(([key]) => live[key].port && !live[key].accepts).map(([, name]) => name);
    parts.push(`Running, but not accepting on ${closed.join(' and ') || 'its ports'}`);
  } else if (live.enabled) {
    parts.push('On, but not running');
  } else {
    parts.push('Not running: the service is off');
  }
  if (live.running) {
    const accounts = live.accounts.map((a) => `${a.name} ${a.connections}`).join(', ');
    parts.push(`${live.connections} connection${live.connections === 1 ? '' : 's'}` +
      (accounts ? ` (${accounts})` : ''));
  }
  if (live.port_change_pending) {
    const d = live.rsync_daemon;
    const s = live.rsync_ssh;
    const moves = [];
    if (d.stored_port !== d.port) moves.push(`the daemon from port ${d.port} to ${d.stored_port}`);
    if (s.stored_port && s.stored_port !== s.port) {
      moves.push(`rsync over SSH from port ${s.port} to ${s.stored_port}`);
    }
    parts.push(`A port change waits for the next start: ${moves.join(', ')}`);
  }
  if (live.retry) {
    parts.push(`Next try to start it: ${when(live.retry.next_try)} ` +
      `(${live.retry.failed_tries} failed so far)`);
  }
  if (live.last_start_failure && !live.up) {
    parts.push(`Last failed start ${when(live.last_start_failure.time)}: ` +
      live.last_start_failure.cause);
  }
  return `${parts.join(' · ')}.`;
}

function showLive() {
  const badge = $('daemon-badge');
  const word = liveBadge(state.live);
  badge.textContent = word.text;
  badge.className = `badge ${word.kind}`;
  $('daemon-live').textContent = describeLive(state.live);
  renderCommand();
  for (const fn of liveListeners) fn(state.live);
}

export async function readLive() {
  state.live = await appliance('service');
  showLive();
  return state.live;
}

async function readState(fillForm) {
  state.stored = await call(BACKUP_API, 'get');
  showStored(fillForm);
}

export async function loadBackup() {
  fillCommandAccounts();
  setBanner($('backup-error'), '');
  $('backup-saved').textContent = '';
  try {
    const [, info, live] = await Promise.all([readState(true), appliance('info'),
      appliance('service')]);
    state.daemon = info.rsync_daemon;
    state.ssh = info.rsync_ssh || null;
    state.live = live;
    showLive();
  } catch (error) {
    setBanner($('backup-error'), `The settings cannot be read. ${error.message}`);
  }
  renderCommand();
}

async function save(event) {
  event.preventDefault();
  $('backup-saved').textContent = '';
  setBanner($('backup-error'), '');
  if (checkPort()) {
    $('backup-port').focus();
    return;
  }
  const params = {
    enable: $('backup-enable').checked,
    enable_rsync_account: $('backup-accounts').checked,
  };
  // The port goes only when it changed: a port text sent is tested for
  // conflicts even when it is the stored one.
  const port = $('backup-port').value.trim();
  if (!state.stored || port !== state.stored.rsync_sshd_port) params.rsync_sshd_port = port;
  await busy($('backup-save'), async () => {
    let failure = null;
    try {
      await call(BACKUP_API, 'set', params);
    } catch (error) {
      failure = error;
    }
    try {
      // What is true now, whether the call worked or not; a failed call
      // keeps the form as the operator left it, to mend and save again.
      await readState(!failure);
      await readLive();
    } catch (error) {
      failure = failure || error;
    }
    if (failure) {
      setBanner($('backup-error'), `Not saved. ${failure.message}`);
      return;
    }
    $('backup-saved').textContent = 'Saved.';
    announce(`Network backup saved. ${describeState(state.stored)}.`);
  });
}

// A word for a POSIX shell: as it is when it is plain, else single-quoted.
export function shellWord(text) {
  if (/^[A-Za-z0-9_@%+=:,./-]+$/.test(text)) return text;
  return `'${text.replace(/'/g, `'\\''`)}'`;
}

// The source folder as a shell word: "~/" stays outside the quotes so that
// the shell still expands it. Always ends with "/": the folder's content is
// copied into the destination folder.
function sourceWord(folder) {
  let path = folder.endsWith('/') ? folder : `${folder}/`;
  if (path.startsWith('~/')) return `~/${path.length > 2 ? shellWord(path.slice(2)) : ''}`;
  return shellWord(path);
}

// The destination folder under NetBackup: the last name of the source.
function destinationName(folder) {
  const parts = folder.split('/').filter((part) => part && part !== '~' && part !== '.' &&
    part !== '..');
  return parts.length ? parts[parts.length - 1] : 'backup';
}

export function rsyncCommand(user, daemon, folder) {
  const url = `rsync://${user}@${daemon.host}:${daemon.port}/${daemon.share}/` +
    `${destinationName(folder)}/`;
  return `rsync -a ${sourceWord(folder)} ${shellWord(url)}`;
}

// The same backup over SSH, to the share's folder the login is confined to.
export function sshCommand(user, ssh, folder) {
  const shell = ssh.port === 22 ? 'ssh' : `ssh -p ${ssh.port}`;
  return `rsync -a -e ${shellWord(shell)} ${sourceWord(folder)} ` +
    `${shellWord(`${user}@${ssh.host}:${destinationName(folder)}/`)}`;
}

// Where clients reach the service: the ports the running listener holds,
// else the ones its next start takes.
function sshPort() {
  if (state.live && state.live.running && state.live.rsync_ssh.port) {
    return state.live.rsync_ssh.port;
  }
  const stored = state.stored && Number(state.stored.rsync_sshd_port);
  if (stored && /^[0-9]+$/.test(state.stored.rsync_sshd_port)) return stored;
  return state.ssh ? state.ssh.port : null;
}

function renderSshCommand(user, folder) {
  const port = sshPort();
  const ssh = state.ssh && port ? { ...state.ssh, port } : null;
  $('ssh-address').textContent = ssh ? `ssh://${ssh.host}:${ssh.port} (${ssh.share})` : '…';
  $('ssh-command-line').textContent = ssh && user ? sshCommand(user, ssh, folder) : '…';
  // The host key as the server has it now (made with the tree or at the
  // service's first start); the known_hosts line is for the port in use.
  const key = state.ssh && state.ssh.host_key_fingerprint;
  $('ssh-host-key').textContent = key || 'not made yet (the service makes it when it starts)';
  $('ssh-known-hosts').textContent =
    key && state.ssh.known_hosts && port === state.ssh.port ? state.ssh.known_hosts : '…';
}

function liveDaemon() {
  if (!state.daemon) return null;
  const live = state.live;
  if (live && live.running && live.rsync_daemon.port) {
    return { ...state.daemon, port: live.rsync_daemon.port };
  }
  if (live) return { ...state.daemon, port: live.rsync_daemon.stored_port };
  return state.daemon;
}

function renderCommand() {
  const daemon = liveDaemon();
  $('daemon-address').textContent = daemon
    ? `rsync://${daemon.host}:${daemon.port}/${daemon.share}` : '…';
  const select = $('command-account');
  const user = select.value;
  const folder = $('command-folder').value.trim() || '~/Documents/';
  const line = $('command-line');
  const notes = [];
  if (!daemon || !user) {
    line.textContent = daemon ? 'Create an rsync account first.' : '…';
    $('command-copy').disabled = true;
  } else {
    line.textContent = rsyncCommand(user, daemon, folder);
    $('command-copy').disabled = false;
  }
  renderSshCommand(user, folder);
  if (state.stored && !state.stored.enable) notes.push('The service is off: switch it on and save first.');
  if (state.stored && !state.stored.enable_rsync_account) {
    notes.push('rsync accounts are not in use: nobody can log in to the rsync daemon until ' +
      'they are. rsync over SSH with a user\'s key works either way.');
  }
  $('command-note').textContent = notes.join(' ');
}

// The accounts the command can be made for.
// The account names the command line offers, not yet in its list: the list
// is built when this view shows, so a list of many accounts costs the
// accounts view nothing.
let pendingNames = null;

export function setCommandAccounts(names) {
  pendingNames = names;
  if (!$('view-backup').hidden) fillCommandAccounts();
}

function fillCommandAccounts() {
  if (!pendingNames) return;
  const names = pendingNames;
  pendingNames = null;
  const select = $('command-account');
  const previous = select.value;
  const options = names.map((name) => el('option', { value: name, text: name }));
  if (!options.length) options.push(el('option', { value: '', text: 'No rsync accounts yet' }));
  select.replaceChildren(...options);
  if (names.includes(previous)) select.value = previous;
  renderCommand();
}

async function copyCommand() {
  const text = $('command-line').textContent;
  try {
    await navigator.clipboard.writeText(text);
  } catch (error) {
    // Without clipboard access, select the text so Ctrl+C copies it.
    const range = document.createRange();
    range.selectNodeContents($('command-line'));
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
    announce('The command is selected: press Ctrl+C to copy it.');
    return;
  }
  announce('The command was copied.');
}

export function setUpBackup() {
  $('backup-form').addEventListener('submit', save);
  $('backup-port').addEventListener('input', checkPort);
  $('command-account').addEventListener('change', renderCommand);
  $('command-folder').addEventListener('input', renderCommand);
  $('command-copy').addEventListener('click', copyCommand);
  $('daemon-refresh').addEventListener('click', () => readLive().catch((error) => {
    setBanner($('backup-error'), `The service's state cannot be read. ${error.message}`);
  }));
  // The live state follows what runs while the view is shown.
  setInterval(() => {
    if ($('view-backup').hidden || document.visibilityState !== 'visible') return;
    readLive().catch(() => {});
  }, LIVE_POLL_MS);
}
