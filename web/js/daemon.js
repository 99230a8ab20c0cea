// The rsync daemon's port in the network backup view: stored with
// POST /appliance/v1/service/daemon-port; a running daemon keeps its port
// until the service restarts, or is moved at once when the operator asks
// (which cuts its transfers). The same checks and words as the admin
// command's daemon-port.
import { applianceChange } from './api.js';
import { $, announce, busy, setBanner } from './dom.js';
import { portProblem, readLive } from './backup.js';

let changed = () => {};
// A port typed and not stored yet: the live state's refresh leaves it.
let edited = false;

// fn runs after a port was stored (the view reads the address anew).
export function onDaemonPortChanged(fn) {
  changed = fn;
}

// Fills the field with the port the next start takes.
export function showDaemonPort(live) {
  if (!live) return;
  const input = $('daemon-port');
  if (!edited && document.activeElement !== input) {
    input.value = String(live.rsync_daemon.stored_port);
  }
}

function checkDaemonPort() {
  const input = $('daemon-port');
  const problem = portProblem(input.value.trim());
  $('daemon-port-error').textContent = problem;
  input.setAttribute('aria-invalid', problem ? 'true' : 'false');
  return problem;
}

// What the answer means, in words.
export function describeMove(answer) {
  if (answer.moved) {
    const cut = answer.connections_cut;
    return `Moved: the daemon listens on port ${answer.port} now` +
      (cut ? ` (${cut} connection${cut === 1 ? '' : 's'} cut).` : '.');
  }
  if (answer.waits_for_restart) {
    return `Stored: the running daemon keeps its port until the service restarts, then takes ` +
      `port ${answer.port}.`;
  }
  return `Stored: the daemon listens on port ${answer.port} from its next start.`;
}

async function save(event) {
  event.preventDefault();
  $('daemon-port-saved').textContent = '';
  setBanner($('daemon-port-banner'), '');
  if (checkDaemonPort()) {
    $('daemon-port').focus();
    return;
  }
  const body = { port: Number($('daemon-port').value.trim()), now: $('daemon-port-now').checked };
  await busy($('daemon-port-save'), async () => {
    try {
      const answer = await applianceChange('service/daemon-port', body);
      $('daemon-port-now').checked = false;
      edited = false;
      await changed();  // the address and the live state as they are now
      const words = describeMove(answer);
      $('daemon-port-saved').textContent = words;
      announce(words);
    } catch (error) {
      setBanner($('daemon-port-banner'), `Not saved. ${error.message}`);
      try {
        await readLive();
      } catch (ignored) {
        // The banner says enough.
      }
    }
  });
}

export function setUpDaemonPort() {
  $('daemon-port-form').addEventListener('submit', save);
  $('daemon-port').addEventListener('input', () => {
    edited = true;
    checkDaemonPort();
  });
}
