// Runs first, before the page's modules are fetched: starts the account
// list for a tab that has a token (kept for the tab, or in a one-step
// sign-in address) and leaves the pending answer for accounts.js, so the
// list travels while the rest of the page loads. Only the accounts view
// lists at once; the answer is taken by the first list call with the same
// token, and checked as every answer is.
(() => {
  // Loaded without blocking the page: too late once the page's own code runs.
  if (window.orbaPageStarted) return;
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
  window.orbaEarlyList = {
    token,
    body,
    response: fetch('/webapi', {
      method: 'POST',
      priority: 'high',
      cache: 'no-store',
      credentials: 'omit',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
      body,
    }),
  };
})();
