// The Chronar view: one switch, set and then read back from the host.
import { CHRONAR_API, call } from './api.js';
import { $, announce, setBanner } from './dom.js';

function show(enabled) {
  $('chronar-enable').checked = enabled;
  $('chronar-state').textContent = enabled
    ? 'On: the appliance accepts Chronar backups.'
    : 'Off: the appliance accepts no Chronar backups.';
}

async function read() {
  const data = await call(CHRONAR_API, 'get');
  show(data.enable);
  return data.enable;
}

export async function loadChronar() {
  setBanner($('chronar-error'), '');
  try {
    await read();
  } catch (error) {
    setBanner($('chronar-error'), `The switch cannot be read. ${error.message}`);
  }
}

async function toggle() {
  const box = $('chronar-enable');
  const wanted = box.checked;
  box.disabled = true;
  setBanner($('chronar-error'), '');
  let failure = null;
  try {
    await call(CHRONAR_API, 'set', { enable: wanted });
  } catch (error) {
    failure = error;
  }
  let now = wanted;
  try {
    now = await read();
    if (!failure) announce(`Chronar backup server ${now ? 'on' : 'off'}.`);
  } catch (error) {
    failure = failure || error;
  }
  if (failure) {
    setBanner($('chronar-error'), `Not changed. ${failure.message}`);
  } else if (now !== wanted) {
    setBanner($('chronar-error'), `The host took the change, yet the switch reads ${now ? 'on' : 'off'}: ` +
      'this appliance may not offer the Chronar server.');
  }
  box.disabled = false;
  box.focus();
}

export function setUpChronar() {
  $('chronar-enable').addEventListener('change', toggle);
}
