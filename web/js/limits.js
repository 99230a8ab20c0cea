// The rsync daemon's limits in the network backup view: read with GET and
// changed with POST /appliance/v1/service/limits, all of them or none, with
// the admin command's ranges and words. The service reads them when it
// starts, so a change waits for its next start.
import { appliance, applianceChange } from './api.js';
import { $, announce, busy, setBanner } from './dom.js';

let current = null;  // the last answer: {limits: {key: {value, source, ...}}, unknown_keys}

function fields() {
  return [...document.querySelectorAll('#limits-form input[data-limit]')];
}

// The value text as the form checks it: "" when fine, else what is wrong.
export function limitProblem(text, limit) {
  const range = `${limit.min} to ${limit.max}`;
  if (text === '') return 'Enter a number.';
  if (!/^[0-9]+$/.test(text)) return 'Use digits only.';
  const value = Number(text);
  if (value < limit.min || value > limit.max) return `Use a whole number from ${range}.`;
  return '';
}

function check(input) {
  if (!current) return '';
  const limit = current.limits[input.dataset.limit];
  const problem = limitProblem(input.value.trim(), limit);
  $(`${input.id}-error`).textContent = problem;
  input.setAttribute('aria-invalid', problem ? 'true' : 'false');
  return problem;
}

function sourceWords(limit) {
  if (limit.source === 'set') return 'set';
  if (limit.source === 'ignored') return `the file's "${limit.ignored_text}" is ignored`;
  return 'the default';
}

function show(answer) {
  current = answer;
  for (const input of fields()) {
    const limit = answer.limits[input.dataset.limit];
    input.value = String(limit.value);
    const unit = limit.unit === 's' ? ' s' : '';
    $(`${input.id}-help`).textContent = `${limit.meaning}. Now ${limit.value}${unit} ` +
      `(${sourceWords(limit)}); default ${limit.default}${unit}, ` +
      `from ${limit.min} to ${limit.max}.`;
    check(input);
  }
}

export async function loadLimits() {
  setBanner($('limits-banner'), '');
  try {
    show(await appliance('service/limits'));
  } catch (error) {
    setBanner($('limits-banner'), `The limits cannot be read. ${error.message}`);
  }
}

function describeChange(answer, what) {
  return `${what}. ${answer.waits_for_restart
    ? 'The running daemon keeps its limits until the service is next started.'
    : 'The daemon applies them when the service is next switched on.'}`;
}

async function change(body, what, button) {
  $('limits-saved').textContent = '';
  setBanner($('limits-banner'), '');
  await busy(button, async () => {
    try {
      const answer = await applianceChange('service/limits', body);
      show(answer);
      const words = describeChange(answer, what);
      $('limits-saved').textContent = words;
      announce(words);
    } catch (error) {
      setBanner($('limits-banner'), `Not saved. ${error.message}`);
    }
  });
}

async function save(event) {
  event.preventDefault();
  if (!current) return;
  const wrong = fields().find((input) => check(input));
  if (wrong) {
    wrong.focus();
    return;
  }
  const set = {};
  for (const input of fields()) {
    const limit = current.limits[input.dataset.limit];
    const value = Number(input.value.trim());
    if (value !== limit.value || limit.source === 'ignored') set[input.dataset.limit] = value;
  }
  if (!Object.keys(set).length) {
    $('limits-saved').textContent = 'Nothing changed.';
    return;
  }
  await change({ set }, 'Saved', $('limits-save'));
}

async function reset() {
  if (!current) return;
  const keys = [...Object.keys(current.limits), ...current.unknown_keys];
  await change({ reset: keys }, 'Every limit is back to its default', $('limits-reset'));
}

export function setUpLimits() {
  $('limits-form').addEventListener('submit', save);
  $('limits-reset').addEventListener('click', reset);
  for (const input of fields()) input.addEventListener('input', () => check(input));
}
