// The rsync accounts view: the list with a filter, create, change password
// and delete (one or several at once, after a confirmation).
import { ACCOUNT_API, appliance, call } from './api.js';
import { $, announce, busy, el, formatCount, setBanner, setUpDialog } from './dom.js';

// Rows drawn at once; "Show more" draws the next ones. Keeps a filter over
// 10,000 accounts quick, since only the shown rows are built.
const PAGE_ROWS = 100;

const state = {
  accounts: [],        // {name, description} sorted by name, as the list answered them
  keys: null,          // the filter's lower-case texts, one per account; made when first needed
  matches: [],         // the accounts the filter lets through
  shown: PAGE_ROWS,
  selected: new Set(), // names
  users: [],           // system users from the host
};

let onChange = () => {};

// fn(accounts) runs whenever the list was read afresh.
export function onAccountsChanged(fn) {
  onChange = fn;
}

export function accountNames() {
  return state.accounts.map((account) => account.name);
}

function byName(a, b) {
  return a.name < b.name ? -1 : a.name > b.name ? 1 : 0;
}

// One pass of plain comparisons: it runs once per list, before the first
// rows, while the code is still cold.
function isSortedByName(list) {
  let previous = '';
  for (let i = 0; i < list.length; i += 1) {
    const { name } = list[i];
    if (name < previous) return false;
    previous = name;
  }
  return true;
}

export async function loadAccounts() {
  if (!state.accounts.length) $('account-count').textContent = 'Loading the accounts…';
  try {
    const data = await call(ACCOUNT_API, 'list');
    // The answer's own entries are kept (no copy of 10,000 of them), sorted
    // in place when the host did not list them by name.
    const list = data.account_list;
    if (!isSortedByName(list)) list.sort(byName);
    state.accounts = list;
    state.keys = null;
    if (state.selected.size) {
      const names = new Set(list.map((account) => account.name));
      for (const name of [...state.selected]) if (!names.has(name)) state.selected.delete(name);
    }
    setBanner($('accounts-error'), '');
  } catch (error) {
    setBanner($('accounts-error'), `The accounts cannot be listed. ${error.message}`);
  }
  applyFilter();
  onChange(state.accounts);
}

function filterKeys() {
  state.keys ||= state.accounts.map((a) => `${a.name}\n${a.description ?? ''}`.toLowerCase());
  return state.keys;
}

function applyFilter() {
  const query = $('account-filter').value.trim().toLowerCase();
  if (query) {
    const keys = filterKeys();
    state.matches = state.accounts.filter((a, i) => keys[i].includes(query));
  } else {
    state.matches = state.accounts;
  }
  state.shown = PAGE_ROWS;
  render();
}

// Every row is a clone of this one, filled in: cloning a built row costs a
// fraction of building each anew, and the first rows of a fresh page wait
// for it. A row is its check box, its name and its description, nothing
// more: what is done to accounts is done from the bar above the table, to
// the selected ones, so a row stays cheap to style, lay out and paint.
let rowPrototype = null;

function row(account) {
  rowPrototype ||= el('tr', {},
    // Out of the tab order but one (see setCurrent): the arrow keys go from
    // row to row.
    el('td', {}, el('input', { type: 'checkbox', tabIndex: -1 })),
    el('th', { scope: 'row' }, ''),
    el('td', { class: 'col-desc' }, ''));
  const { name, description } = account;
  const tr = rowPrototype.cloneNode(true);
  const [checkCell, nameCell, descCell] = tr.children;
  const check = checkCell.firstChild;
  if (state.selected.has(name)) check.checked = true;
  check.setAttribute('aria-label', `Select ${name}`);
  check.dataset.name = name;
  nameCell.firstChild.data = name;
  descCell.firstChild.data = description ?? '';
  return tr;
}

// The one row check box in the tab order: Tab enters the rows there and
// leaves them from there, the arrow keys move it.
let current = null;

function setCurrent(box) {
  if (current === box) return;
  if (current) current.tabIndex = -1;
  box.tabIndex = 0;
  current = box;
}

function render() {
  const rows = document.createDocumentFragment();
  const visible = state.matches.slice(0, state.shown);
  for (const account of visible) rows.append(row(account));
  const body = $('account-rows');
  // The row that was current stays so when it is still shown.
  const was = current?.dataset.name;
  const at = was === undefined ? -1 : visible.findIndex((account) => account.name === was);
  body.replaceChildren(rows);
  current = null;
  if (visible.length) setCurrent(body.children[Math.max(at, 0)].firstChild.firstChild);

  const total = state.accounts.length;
  const matching = state.matches.length;
  let count = `${formatCount(total)} ${total === 1 ? 'account' : 'accounts'}`;
  if (matching !== total) count = `${formatCount(matching)} of ${count} match the filter`;
  if (visible.length < matching) count += `, ${formatCount(visible.length)} shown`;
  if (state.selected.size) count += ` · ${formatCount(state.selected.size)} selected`;
  $('account-count').textContent = count;

  $('accounts-empty').hidden = total !== 0;
  $('account-table').hidden = matching === 0;
  $('show-more').hidden = visible.length >= matching;
  $('show-more').textContent =
    `Show ${formatCount(Math.min(PAGE_ROWS, matching - visible.length))} more`;
  renderSelection();
}

// The bar's buttons follow the selection: "Change password" for exactly one
// account, "Delete selected" for one or more; their names say which.
function renderSelection() {
  const all = $('select-all');
  const chosen = state.selected.size
    ? state.matches.filter((a) => state.selected.has(a.name)).length : 0;
  all.checked = chosen > 0 && chosen === state.matches.length;
  all.indeterminate = chosen > 0 && chosen < state.matches.length;
  const count = state.selected.size;
  const only = count === 1 ? selectedNames()[0] : '';
  const change = $('password-open');
  change.disabled = !only;
  const remove = $('delete-open');
  remove.disabled = count === 0;
  remove.textContent = count ? `Delete selected (${formatCount(count)})` : 'Delete selected';
  for (const [button, label] of [[change, `Change password of ${only}`],
    [remove, `Delete selected (1), the account of ${only}`]]) {
    if (only) button.setAttribute('aria-label', label);
    else button.removeAttribute('aria-label');
  }
}

function selectedNames() {
  return [...state.selected].sort();
}

function refreshCount() {
  // The count line carries the selection too.
  const text = $('account-count').textContent.replace(/ · .* selected$/, '');
  $('account-count').textContent =
    state.selected.size ? `${text} · ${formatCount(state.selected.size)} selected` : text;
  renderSelection();
}

// --- Create ---------------------------------------------------------------

async function openCreate() {
  const dialog = $('create-dialog');
  const select = $('create-user');
  $('create-form').reset();
  $('create-error').textContent = '';
  select.replaceChildren(el('option', { value: '', text: 'Loading users…' }));
  dialog.showModal();
  try {
    const data = await appliance('users');
    state.users = data.users;
  } catch (error) {
    $('create-error').textContent = `The system users cannot be read. ${error.message}`;
    select.replaceChildren();
    return;
  }
  const taken = new Set(accountNames());
  const free = state.users.filter((user) => !taken.has(user.name));
  const options = free.map((user) => el('option', {
    value: user.name,
    text: user.description ? `${user.name} — ${user.description}` : user.name,
  }));
  if (!options.length) {
    options.push(el('option', { value: '', text: 'Every system user has an account' }));
  }
  select.replaceChildren(...options);
  select.focus();
}

async function submitCreate(event) {
  event.preventDefault();
  const name = $('create-user').value;
  const password = $('create-password').value;
  const error = $('create-error');
  if (!name) {
    error.textContent = 'Choose a system user.';
    $('create-user').focus();
    return;
  }
  if (!password) {
    error.textContent = 'Enter a password.';
    $('create-password').focus();
    return;
  }
  if (password !== $('create-confirm').value) {
    error.textContent = 'The two passwords differ.';
    $('create-confirm').focus();
    return;
  }
  error.textContent = '';
  await busy($('create-submit'), async () => {
    try {
      await call(ACCOUNT_API, 'create', { name, password });
    } catch (failure) {
      error.textContent = failure.message;
      // The list may have changed behind the page (6706: made elsewhere).
      await loadAccounts();
      return;
    }
    $('create-dialog').close();
    announce(`The rsync account of ${name} was created.`);
    await loadAccounts();
  });
}

// --- Change password -----------------------------------------------------

function openPassword(name) {
  $('password-form').reset();
  $('password-error').textContent = '';
  $('password-name').textContent = name;
  $('password-dialog').dataset.name = name;
  $('password-dialog').showModal();
  $('password-new').focus();
}

async function submitPassword(event) {
  event.preventDefault();
  const name = $('password-dialog').dataset.name;
  const password = $('password-new').value;
  const error = $('password-error');
  if (!password) {
    error.textContent = 'Enter the new password.';
    $('password-new').focus();
    return;
  }
  if (password !== $('password-confirm').value) {
    error.textContent = 'The two passwords differ.';
    $('password-confirm').focus();
    return;
  }
  error.textContent = '';
  await busy($('password-submit'), async () => {
    try {
      await call(ACCOUNT_API, 'set', { name, password });
    } catch (failure) {
      error.textContent = failure.message;
      await loadAccounts();  // 6705: deleted elsewhere
      return;
    }
    $('password-dialog').close();
    announce(`The password of ${name} was changed.`);
  });
}

// --- Delete --------------------------------------------------------------

const NAMES_LISTED = 12;

function openDelete(names) {
  const dialog = $('delete-dialog');
  dialog.names = names;
  $('delete-title').textContent = names.length === 1
    ? `Delete the rsync account of ${names[0]}?`
    : `Delete ${formatCount(names.length)} rsync accounts?`;
  const items = names.slice(0, NAMES_LISTED).map((name) => el('li', { text: name }));
  if (names.length > NAMES_LISTED) {
    items.push(el('li', { class: 'muted', text: `and ${formatCount(names.length - NAMES_LISTED)} more` }));
  }
  $('delete-names').replaceChildren(...items);
  $('delete-error').textContent = '';
  dialog.showModal();
  // The safe choice has the focus.
  dialog.querySelector('[data-close]').focus();
}

async function submitDelete(event) {
  event.preventDefault();
  const names = $('delete-dialog').names;
  await busy($('delete-submit'), async () => {
    try {
      await call(ACCOUNT_API, 'delete', { name_list: names });
    } catch (failure) {
      $('delete-error').textContent = failure.message;
      await loadAccounts();  // some may be gone already
      return;
    }
    for (const name of names) state.selected.delete(name);
    $('delete-dialog').close();
    announce(names.length === 1 ? `The rsync account of ${names[0]} was deleted.`
      : `${formatCount(names.length)} rsync accounts were deleted.`);
    await loadAccounts();
    // The bar's button went off with the selection: the keyboard goes on at
    // the rows (or the filter when none is left), not at the page's start.
    const focused = document.activeElement;
    if (!focused || focused === document.body || focused.disabled) {
      (current?.isConnected ? current : $('account-filter')).focus();
    }
  });
}

// The row check box the key moves to from box, or null.
function rowBoxFrom(box, key) {
  const tr = box.closest('tr');
  const body = tr.parentNode;
  const to = { ArrowDown: tr.nextElementSibling, ArrowUp: tr.previousElementSibling,
    Home: body.firstElementChild, End: body.lastElementChild }[key];
  return to ? to.firstChild.firstChild : null;
}

export function setUpAccounts() {
  $('account-filter').addEventListener('input', applyFilter);
  $('show-more').addEventListener('click', () => {
    state.shown += PAGE_ROWS;
    const focusAt = Math.min(state.shown - PAGE_ROWS, state.matches.length - 1);
    render();
    // Keep the keyboard where the new rows begin.
    const first = $('account-rows').children[focusAt];
    if (first) {
      setCurrent(first.querySelector('input'));
      current.focus();
    }
  });
  const rows = $('account-rows');
  rows.addEventListener('change', (event) => {
    const name = event.target.dataset.name;
    if (!name) return;
    if (event.target.checked) state.selected.add(name);
    else state.selected.delete(name);
    refreshCount();
  });
  // A click anywhere on a row selects it or takes it out of the selection,
  // as its check box does (not when it ends a selection of the row's text).
  rows.addEventListener('click', (event) => {
    if (event.target.closest('input')) return;
    const tr = event.target.closest('tr');
    if (!tr || !window.getSelection().isCollapsed) return;
    const box = tr.firstChild.firstChild;
    setCurrent(box);
    box.click();
  });
  rows.addEventListener('focusin', (event) => {
    if (event.target.dataset.name) setCurrent(event.target);
  });
  rows.addEventListener('keydown', (event) => {
    if (!event.target.dataset.name || event.altKey || event.ctrlKey || event.metaKey) return;
    const to = rowBoxFrom(event.target, event.key);
    if (!to) return;
    event.preventDefault();
    setCurrent(to);
    to.focus();
  });
  $('select-all').addEventListener('change', (event) => {
    for (const account of state.matches) {
      if (event.target.checked) state.selected.add(account.name);
      else state.selected.delete(account.name);
    }
    for (const box of rows.querySelectorAll('input[type=checkbox]')) {
      box.checked = state.selected.has(box.dataset.name);
    }
    refreshCount();
  });
  $('create-open').addEventListener('click', openCreate);
  $('password-open').addEventListener('click', () => {
    if (state.selected.size === 1) openPassword(selectedNames()[0]);
  });
  $('delete-open').addEventListener('click', () => openDelete(selectedNames()));
  $('create-form').addEventListener('submit', submitCreate);
  $('password-form').addEventListener('submit', submitPassword);
  $('delete-form').addEventListener('submit', submitDelete);
  for (const id of ['create-dialog', 'password-dialog', 'delete-dialog']) setUpDialog($(id));
}
