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
import { $, announce } from './dom.js';
import { accountNames, loadAccounts, onAccountsChanged, setUpAccounts } from './accounts.js';

// True once a list was read: the views that offer accounts then take their
// names (made only when those views are there).
let accountsListed = false;

// The other views' code and markup, fetched and set up once: after the first view has
// shown (so it never competes with the first list and its rows), or at once
// when the page opens on one of them. A failed fetch is tried again next time.
let otherViews = null;

// The other views' markup (views.html), put at the end of <main> once: the
// first view is parsed and drawn without it. Kept once it is in, so a later
// try after a failed module fetch never puts it in twice; a failed fetch of
// its own is tried again.
let viewsMarkup = null;

function loadViewsMarkup() {
  viewsMarkup ||= fetch('views.html', { credentials: 'omit' }).then(async (response) => {
    if (!response.ok) throw new Error(`views.html answered HTTP ${response.status}`);
    // The page's own file from its own folder, parsed as index.html is (its
    // scripts, had it any, would not run); no text of the host's API is
    // ever parsed as markup.
    const views = new DOMParser().parseFromString(await response.text(), 'text/html');
    $('main').append(...views.body.childNodes);
  }).catch((error) => {
    viewsMarkup = null;
    throw error;
  });
  return viewsMarkup;
}

function loadOtherViews() {
  otherViews ||= Promise.all([
    loadViewsMarkup(),
    import('./backup.js'), import('./daemon.js'), import('./limits.js'), import('./keys.js'),
    import('./chronar.js'), import('./versions.js'), import('./activity.js'),
  ]).then(([, backup, daemon, limits, keys, chronar, versions, activity]) => {
    backup.setUpBackup();
    daemon.setUpDaemonPort();
    limits.setUpLimits();
    keys.setUpKeys();
    backup.onLiveState(daemon.showDaemonPort);
    daemon.onDaemonPortChanged(backup.loadBackup);
    chronar.setUpChronar();
    activity.setUpActivity();
    versions.setUpVersions();
    if (accountsListed) {
      const names = accountNames();
      backup.setCommandAccounts(names);
      versions.setVersionAccounts(names);
    }
    return { backup, limits, keys, chronar, versions, activity };
  }, (error) => {
    otherViews = null;
    throw error;
  });
  return otherViews;
}

// A view whose code comes with the other views: load(views) runs once the
// code is there.
function withViews(load) {
  return { needsViews: true, load };
}

const VIEWS = {
  accounts: { title: 'Rsync accounts', load: loadAccounts },
  backup: {
    title: 'Network backup',
    ...withViews(async ({ backup, limits }) => {
      // The command line offers the accounts; read them when the page
      // opens here first.
      if (!accountNames().length) await loadAccounts();
      await Promise.all([backup.loadBackup(), limits.loadLimits()]);
    }),
  },
  versions: {
    title: 'Versions',
    ...withViews(async ({ versions }) => {
      if (!accountNames().length) await loadAccounts();
      await versions.loadVersions();
    }),
  },
  keys: { title: 'SSH keys', ...withViews(({ keys }) => keys.loadKeys()) },
  chronar: { title: 'Chronar', ...withViews(({ chronar }) => chronar.loadChronar()) },
  activity: { title: 'Activity', ...withViews(({ activity }) => activity.loadActivity()) },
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

// Shows the view the address names and loads it. A view that needs the other
// views' code shows once that code is there, so none of its controls is ever
// shown without the code that serves it.
async function showView(moveFocus) {
  const name = currentView();
  let views = null;
  if (VIEWS[name].needsViews) {
    try {
      views = await loadOtherViews();
    } catch (error) {
      // The address goes back to the view still shown, so that asking
      // again tries again.
      const shown = Object.keys(VIEWS).find((key) => $(`view-${key}`)?.hidden === false);
      history.replaceState(null, '', `${location.pathname}${location.search}#${shown || DEFAULT_VIEW}`);
      announce('This view cannot be loaded: the host does not answer. Is orba-host still running?');
      return;
    }
    if (currentView() !== name) return;  // another view was chosen meanwhile
  }
  for (const [key, view] of Object.entries(VIEWS)) {
    // The other views' sections are there once their markup came.
    const section = $(`view-${key}`);
    if (section) section.hidden = key !== name;
    const link = document.querySelector(`nav a[data-view="${key}"]`);
    if (key === name) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
    if (key === name) document.title = `${view.title} · ORBA sandbox appliance`;
  }
  if (moveFocus) $(`${name}-title`).focus();
  await VIEWS[name].load(views);
}

// Once the first view has drawn, the other views' code and markup are
// fetched when the page is next idle (within a second at most), so that a
// change of view finds them there and their parsing never competes with the
// first view's frames.
function loadOtherViewsSoon() {
  const load = () => loadOtherViews().catch(() => {});
  if (window.requestIdleCallback) requestIdleCallback(load, { timeout: 1000 });
  else requestAnimationFrame(() => setTimeout(load, 0));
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
  loadOtherViewsSoon();
}

// A view that opens with a token answers within this or shows its frame
// ("Loading the accounts…") meanwhile.
const FRAME_DELAY_MS = 200;

// Opens the page for a kept token or the one-step address. A view whose first
// call answers quickly shows once, with its rows: the page is laid out once,
// not first empty and then again. A slower one shows its frame after
// FRAME_DELAY_MS. The focus then moves to the view, unless it was put
// somewhere meanwhile. A refusal of a token from the address is told as a
// sign-in's.
async function openApp(fromAddress = false) {
  $('signin-view').hidden = true;
  const showFrame = () => {
    if ($('signin-view').hidden) $('app-view').hidden = false;
  };
  const frameTimer = setTimeout(showFrame, FRAME_DELAY_MS);
  signingIn = fromAddress;
  try {
    await showView(false);
  } finally {
    signingIn = false;
    clearTimeout(frameTimer);
  }
  if (!$('signin-view').hidden) return;  // refused meanwhile
  showFrame();
  if (!document.activeElement || document.activeElement === document.body) {
    $(`${currentView()}-title`).focus();
  }
  loadOtherViewsSoon();
}

function openWithToken(token) {
  storeToken(token);
  return openApp(true);
}

function takeFragmentToken() {
  const match = /^#token=([^&]*)/.exec(location.hash);
  if (!match) return '';
  history.replaceState(null, '', `${location.pathname}${location.search}#${DEFAULT_VIEW}`);
  return decodeURIComponent(match[1]);
}

function start() {
  setUpAccounts();
  onAccountsChanged(() => {
    accountsListed = true;
    // Handed on only once the views are there; they take the names then.
    if (!otherViews) return;
    otherViews.then(({ backup, versions }) => {
      const names = accountNames();
      backup.setCommandAccounts(names);
      versions.setVersionAccounts(names);
    }, () => {});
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
      openWithToken(takeFragmentToken());
    } else if (!$('app-view').hidden) {
      showView(true);
    }
  });

  const fromFragment = takeFragmentToken();
  if (fromFragment) openWithToken(fromFragment);
  else if (storedToken()) openApp();
  else showSignIn('');
}

start();
