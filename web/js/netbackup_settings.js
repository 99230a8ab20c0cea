// The network backup's own settings in the versions view (own folders,
// versions, retention, the low-space warning): shown from GET and saved
// together with POST /appliance/v1/netbackup, all of them or none, in the
// admin command's ranges and words. The service reads them when it starts,
// so a change takes effect at its next start.
import { applianceChange } from './api.js';
import { $, announce, busy, setBanner } from './dom.js';
import { limitProblem } from './limits.js';

let current = null;  // the settings of the last answer: {key: {value, source, min, max}}
let saved = () => {};

function inputs() {
  return [...document.querySelectorAll('#netbackup-form input[data-setting]')];
}

const numbers = () => inputs().filter((input) => input.type !== 'checkbox');

function check(input) {
  if (!current) return '';
  const problem = limitProblem(input.value.trim(), current[input.dataset.setting]);
  $(`${input.id}-error`).textContent = problem;
  input.setAttribute('aria-invalid', problem ? 'true' : 'false');
  return problem;
}

function sourceWords(item) {
  if (item.source === 'set') return 'set';
  if (item.source === 'ignored') return 'the file\'s value is out of range, so the default applies';
  return 'the default';
}

// Shows the settings of a GET or POST answer of /appliance/v1/netbackup.
export function showNetBackupSettings(data) {
  current = data.settings;
  for (const input of inputs()) {
    const item = current[input.dataset.setting];
    if (!item) continue;
    if (input.type === 'checkbox') {
      input.checked = item.value === true;
      continue;
    }
    input.value = String(item.value);
    $(`${input.id}-help`).textContent =
      `Now ${item.value} (${sourceWords(item)}); from ${item.min} to ${item.max}.`;
    check(input);
  }
}

// What switching own folders does to the shared folder's content, if it switched.
function switchWords(answer) {
  const words = answer.own_folders_switch;
  return words ? ` Own folders: ${words}.` : '';
}

async function save(event) {
  event.preventDefault();
  if (!current) return;
  $('netbackup-saved').textContent = '';
  setBanner($('netbackup-banner'), '');
  const wrong = numbers().find((input) => check(input));
  if (wrong) {
    wrong.focus();
    return;
  }
  const body = {};
  for (const input of inputs()) {
    const key = input.dataset.setting;
    const value = input.type === 'checkbox' ? input.checked : Number(input.value.trim());
    if (value !== current[key].value || current[key].source === 'ignored') body[key] = value;
  }
  if (!Object.keys(body).length) {
    $('netbackup-saved').textContent = 'Nothing changed.';
    return;
  }
  await busy($('netbackup-save'), async () => {
    try {
      const answer = await applianceChange('netbackup', body);
      showNetBackupSettings(answer);
      const words = `Saved. ${answer.waits_for_restart
        ? 'The running service keeps its settings until it is next started.'
        : 'The service applies them when it is next switched on.'}${switchWords(answer)}`;
      $('netbackup-saved').textContent = words;
      announce(words);
      await saved(answer);
    } catch (error) {
      setBanner($('netbackup-banner'), `Not saved. ${error.message}`);
    }
  });
}

// onSaved(answer) runs after each stored change (the view reads itself again).
export function setUpNetBackupSettings(onSaved) {
  saved = onSaved;
  $('netbackup-form').addEventListener('submit', save);
  for (const input of numbers()) input.addEventListener('input', () => check(input));
}
