// Calls to the host: the module's web APIs (POST /webapi, a JSON body) and
// the host's own calls (GET /appliance/v1/... to read, POST with a JSON body
// to change). Every call carries
// the token of this tab as a Bearer token; a 401 signs the tab out.

const TOKEN_KEY = 'orba.host.token';

// What each answer code means, in words an operator can act on.
const CODE_WORDS = {
  // The module's codes.
  117: 'The setting could not be applied: a setting, the service or the shared folder failed. ' +
       'The host\'s log tells which.',
  6700: 'The account operation failed without a reason.',
  6701: 'A required value is missing or empty, or one rsync cannot use: a password with a ' +
        'line break, or a user whose name holds a blank, a colon or a control character or ' +
        'starts with # or @.',
  6702: 'The account store could not be read or changed, or the user is unknown.',
  6704: 'That port is already taken by another service.',
  6705: 'This user has no rsync account.',
  6706: 'This user has an rsync account already.',
  6707: 'The password cannot be stored: it is too long (at most 729 bytes).',
  6708: 'No volume can hold the shared folder NetBackup.',
  6709: 'The shared folder NetBackup cannot be created on the chosen volume.',
  // The host's codes.
  100: 'The host failed to carry out the call (an internal error).',
  101: 'The host could not read the call (a malformed request).',
  102: 'The host does not know this API.',
  103: 'The API has no such method.',
  104: 'The method does not exist at this version.',
  105: 'The token is missing or wrong.',
  106: 'The request is too large.',
  107: 'The host refuses this address: open the page through 127.0.0.1 or localhost.',
  108: 'A value has a type the method cannot take.',
  109: 'The appliance refused the change.',
};

export function describeCode(code) {
  const words = CODE_WORDS[code];
  return words ? `${words} (code ${code})` : `The call failed with code ${code}.`;
}

export class ApiError extends Error {
  constructor(code, message) {
    super(message || describeCode(code));
    this.code = code;
  }
}

export function storedToken() {
  return sessionStorage.getItem(TOKEN_KEY) || '';
}

export function storeToken(token) {
  sessionStorage.setItem(TOKEN_KEY, token);
}

export function forgetToken() {
  sessionStorage.removeItem(TOKEN_KEY);
}

let unauthorizedHandler = () => {};

// fn runs when the host refuses the token; the call still fails.
export function onUnauthorized(fn) {
  unauthorizedHandler = fn;
}

// The list that index.html's first script started for this very call (same
// body, same token), taken once; else null.
function takeEarly(path, options, token) {
  const early = window.orbaEarlyList;
  if (!early || path !== '/webapi' || early.token !== token || early.body !== options.body) {
    return null;
  }
  window.orbaEarlyList = null;
  return early.answer;
}

// The answer's status and its JSON (undefined when it is none); rejects when
// the host cannot be reached.
async function fetchAnswer(path, options, token) {
  const response = await fetch(path, {
    ...options,
    cache: 'no-store',
    credentials: 'omit',
    headers: { ...options.headers, Authorization: `Bearer ${token}` },
  });
  let body;
  try {
    body = await response.json();
  } catch (error) {
    body = undefined;
  }
  return { status: response.status, body };
}

async function send(path, options, token) {
  let answer;
  try {
    answer = await (takeEarly(path, options, token) || fetchAnswer(path, options, token));
  } catch (error) {
    throw new ApiError(0, 'The host cannot be reached. Is orba-host still running?');
  }
  const { status, body } = answer;
  if (body === undefined) {
    throw new ApiError(0, `The host answered HTTP ${status} without a readable answer.`);
  }
  if (status === 401) {
    if (token === storedToken()) unauthorizedHandler();
    throw new ApiError(105);
  }
  if (!body || body.success !== true) {
    const code = body && body.error ? body.error.code : 0;
    // The host's own refusals say why in words of their own.
    const reason = body && body.error && code === 109 ? body.error.reason : '';
    throw new ApiError(code, reason ? `${reason.charAt(0).toUpperCase()}${reason.slice(1)}. ` +
      `(code ${code})` : undefined);
  }
  return body.data;
}

// One call of a module's web API at version 1; params are JSON values.
export function call(api, method, params = {}, token = storedToken()) {
  return send('/webapi', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ api, version: 1, method, params }),
  }, token);
}

// One of the host's own reading calls: "users", "info", "service", "netbackup",
// "versions[/<account>]".
export function appliance(name, token = storedToken()) {
  return send(`/appliance/v1/${name}`, { method: 'GET', headers: {} }, token);
}

// One of the host's own changing calls ("service/daemon-port", ...) with a
// JSON body.
export function applianceChange(name, body, token = storedToken()) {
  return send(`/appliance/v1/${name}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  }, token);
}

export const ACCOUNT_API = 'ORBA.Core.FileServ.Rsync.Account';
export const BACKUP_API = 'ORBA.Backup.Service.NetworkBackup';
export const CHRONAR_API = 'ORBA.Backup.Service.Chronar';
