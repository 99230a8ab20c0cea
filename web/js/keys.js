// The SSH keys view: each system user's public keys for rsync over SSH,
// read with GET /appliance/v1/ssh-keys, added and removed with POST
// .../add and .../remove, with the admin command's checks and words (the
// host has ssh-keygen check each key line).
import { appliance, applianceChange } from './api.js';
import { $, announce, busy, el, setBanner } from './dom.js';

let users = [];  // [{user, keys: [{type, fingerprint, comment, key}]}]

// The key text as the form checks it before sending: "" when fine.
export function keyProblem(text) {
  if (text === '') return 'Paste a public key line.';
  if (/PRIVATE KEY/.test(text)) return 'This is a private key: paste the public one (.pub).';
  if (/[\r\n]/.test(text.trim())) return 'Paste one key: a single line.';
  return '';
}

function checkKey() {
  const input = $('key-text');
  const problem = keyProblem(input.value.trim());
  $('key-text-error').textContent = problem;
  input.setAttribute('aria-invalid', problem ? 'true' : 'false');
  return problem;
}

function render() {
  const select = $('key-user');
  const previous = select.value;
  select.replaceChildren(...users.map((u) => el('option', { value: u.user, text: u.user })));
  if (users.some((u) => u.user === previous)) select.value = previous;
  const rows = [];
  for (const { user, keys } of users) {
    for (const key of keys) {
      const remove = el('button', {
        class: 'button danger', type: 'button', text: 'Remove',
        'aria-label': `Remove key ${key.fingerprint} of ${user}`,
      });
      remove.addEventListener('click', () => removeKey(user, key, remove));
      rows.push(el('tr', {},
        el('td', { text: user }),
        el('td', { class: 'fingerprint', text: key.fingerprint }),
        el('td', { class: 'col-desc', text: `${key.type} ${key.comment}`.trim() }),
        el('td', { class: 'col-actions' }, remove)));
    }
  }
  $('key-rows').replaceChildren(...rows);
  $('keys-empty').hidden = rows.length > 0;
  $('key-table').hidden = rows.length === 0;
}

export async function loadKeys() {
  setBanner($('keys-error'), '');
  try {
    users = (await appliance('ssh-keys')).users;
  } catch (error) {
    setBanner($('keys-error'), `The keys cannot be read. ${error.message}`);
    return;
  }
  render();
}

async function addKey(event) {
  event.preventDefault();
  $('key-saved').textContent = '';
  setBanner($('key-banner'), '');
  if (checkKey()) {
    $('key-text').focus();
    return;
  }
  const user = $('key-user').value;
  await busy($('key-add'), async () => {
    try {
      const answer = await applianceChange('ssh-keys/add',
        { user, key: $('key-text').value.trim() });
      await loadKeys();
      const words = answer.added
        ? `Added ${answer.fingerprint} for ${user}: it logs in from the next SSH login.`
        : `${user} has this key already.`;
      $('key-text').value = '';
      $('key-saved').textContent = words;
      announce(words);
    } catch (error) {
      setBanner($('key-banner'), `Not added. ${error.message}`);
    }
  });
}

async function removeKey(user, key, button) {
  setBanner($('keys-error'), '');
  await busy(button, async () => {
    try {
      await applianceChange('ssh-keys/remove', { user, key: key.fingerprint });
      await loadKeys();
      announce(`Removed ${key.fingerprint} of ${user}.`);
      $('key-user').focus();
    } catch (error) {
      setBanner($('keys-error'), `Not removed. ${error.message}`);
    }
  });
}

export function setUpKeys() {
  $('key-form').addEventListener('submit', addKey);
  $('key-text').addEventListener('input', checkKey);
}
