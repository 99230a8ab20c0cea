// Runs first, as the page's only parser-blocking script, before the page's
// modules are fetched or run: starts the account list for a tab that has a
// token (kept for the tab, or in a one-step sign-in address) and leaves the
// pending answer, already being read as JSON, for accounts.js. So the list
// travels, and its text is parsed, while the rest of the page loads. Only the
// accounts view lists at once; the answer is taken by the first list call
// with the same token, and checked as every answer is.
(() => {
  const view = location.hash.slice(1);
  if (view && view !== 'accounts' && !view.startsWith('token=')) return;
  const fragment = /^#token=([^&]*)/.exec(location.hash);
  let token = '';
  try {
    token = fragment ? decodeURIComponent(fragment[1]) : sessionStorage.getItem('orba.host.token') || '';
  } catch (error) {
    return;
  }
  if (!token) return;
  const body = JSON.stringify({
    api: 'ORBA.Core.FileServ.Rsync.Account', version: 1, method: 'list', params: {},
  });
  // { status, body } as api.js reads every answer; body is undefined when the
  // answer is no JSON. A failed fetch rejects.
  const answer = fetch('/webapi', {
    method: 'POST',
    priority: 'high',
    cache: 'no-store',
    credentials: 'omit',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
    body,
  }).then((response) => response.json().then(
    (json) => ({ status: response.status, body: json }),
    () => ({ status: response.status, body: undefined })));
  // Left unclaimed (the view changed first), a failure is not an error of the page.
  answer.catch(() => {});
  window.orbaEarlyList = { token, body, answer };
})();
