// The management page: sign-in with the host's token, then one view per
// job (rsync accounts, network backup, versions, SSH keys, Chronar,
// activity), chosen by the address's fragment (#accounts, #backup,
// #versions, #keys, #chronar, #activity).
//
// One-step sign-in: an address ending in #token=<token> signs the tab in.
// The fragment never leaves the browser (it is not sent to the host, so no
// access record holds it), and the page removes it from the address bar and
// the tab's history entry at once.
import { forgetToken, onUnauthorized, storeToken, storedToken } from './api.js';
import { $ } from './dom.js';
import { accountNames, loadAccounts, onAccountsChanged, setUpAccounts } from './accounts.js';
import { loadBackup, onLiveState, setCommandAccounts, setUpBackup } from './backup.js';
import { onDaemonPortChanged, setUpDaemonPort, showDaemonPort } from './daemon.js';
import { loadChronar, setUpChronar } from './chronar.js';
import { loadKeys, setUpKeys } from './keys.js';
import { loadLimits, setUpLimits } from './limits.js';
import { loadVersions, setUpVersions, setVersionAccounts } from './versions.js';
import { loadActivity, setUpActivity } from './activity.js';

const VIEWS = {
  accounts: { title: 'Rsync accounts', load: loadAccounts },
  backup: {
    title: 'Network backup',
    load: async () => {
      // The command line offers the accounts; read them when the page
      // opens here first.
      if (!accountNames().length) await loadAccounts();
      await Promise.all([loadBackup(), loadLimits()]);
    },
  },
  versions: {
    title: 'Versions',
    load: async () => {
      if (!accountNames().length) await loadAccounts();
      await loadVersions();
    },
  },
  keys: { title: 'SSH keys', load: loadKeys },
  chronar: { title: 'Chronar', load: loadChronar },
  activity: { title: 'Activity', load: loadActivity },
};
const DEFAULT_VIEW = 'accounts';

function currentView() {
  const name = location.hash.slice(1);
  return Object.hasOwn(VIEWS, name) ? name : DEFAULT_VIEW;
}

function showSignIn(message) {
  for (const dialog of document.querySelectorAll('dialog[open]')) dialog.close();
  $('app-view').hidden = true;
  $('signin-view').hidden = false;
  document.title = 'Sign in · ORBA sandbox appliance';
  $('signin-error').textContent = message || '';
  const input = $('token-input');
  input.value = '';
  input.setAttribute('aria-invalid', message ? 'true' : 'false');
  input.focus();
}

async function showView(moveFocus) {
  const name = currentView();
  for (const [key, view] of Object.entries(VIEWS)) {
    $(`view-${key}`).hidden = key !== name;
    const link = document.querySelector(`nav a[data-view="${key}"]`);
    if (key === name) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
    if (key === name) document.title = `${view.title} · ORBA sandbox appliance`;
  }
  if (moveFocus) $(`${name}-title`).focus();
  await VIEWS[name].load();
}

function openApp() {
  $('signin-view').hidden = true;
  $('app-view').hidden = false;
  return showView(true);
}

// True while a new token's first view loads: a refusal then is the sign-in's.
let signingIn = false;

// Keeps the token for the tab and loads the view: the view's own calls
// check the token, so its list starts at once instead of after a separate
// check. The page shows the view once it has loaded; a refused token
// returns to the sign-in with a message, and the token is forgotten.
async function signIn(token) {
  storeToken(token);
  signingIn = true;
  try {
    await showView(false);
  } finally {
    signingIn = false;
  }
  if (storedToken() !== token) return;  // refused meanwhile
  $('signin-view').hidden = true;
  $('app-view').hidden = false;
  $(`${currentView()}-title`).focus();
}

function takeFragmentToken() {
  const match = /^#token=([^&]*)/.exec(location.hash);
  if (!match) return '';
  history.replaceState(null, '', `${location.pathname}${location.search}#${DEFAULT_VIEW}`);
  return decodeURIComponent(match[1]);
}

function start() {
  window.orbaPageStarted = true;  // early.js, when it comes later, stays out
  setUpAccounts();
  setUpBackup();
  setUpDaemonPort();
  setUpLimits();
  setUpKeys();
  onLiveState(showDaemonPort);
  onDaemonPortChanged(loadBackup);
  setUpChronar();
  setUpActivity();
  setUpVersions();
  onAccountsChanged((accounts) => {
    setCommandAccounts(accounts.map((a) => a.name));
    setVersionAccounts(accounts.map((a) => a.name));
  });
  onUnauthorized(() => {
    forgetToken();
    showSignIn(signingIn
      ? 'The host refused this token. Copy it again from etc/orba/host.token.'
      : 'The host no longer accepts this tab\'s token (it may have a new one). Sign in again.');
  });

  $('signin-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const token = $('token-input').value.trim();
    if (!token) {
      showSignIn('Enter the token.');
      return;
    }
    $('signin-button').disabled = true;
    try {
      await signIn(token);
    } finally {
      $('signin-button').disabled = false;
    }
  });
  $('signout-button').addEventListener('click', () => {
    forgetToken();
    showSignIn('');
  });
  window.addEventListener('hashchange', () => {
    if (location.hash.startsWith('#token=')) {
      signIn(takeFragmentToken());
    } else if (!$('app-view').hidden) {
      showView(true);
    }
  });

  const fromFragment = takeFragmentToken();
  if (fromFragment) signIn(fromFragment);
  else if (storedToken()) openApp();
  else showSignIn('');
}

start();
