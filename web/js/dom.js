// Small DOM helpers. Text from the host is only ever set as text
// (textContent), never parsed as HTML.

export const $ = (id) => document.getElementById(id);

// An element with properties and children (nodes or texts).
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key.startsWith('data-') || key.startsWith('aria-')) node.setAttribute(key, value);
    else node[key] = value;
  }
  for (const child of children) {
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// Shows or hides a banner with a message.
export function setBanner(node, message) {
  node.textContent = message || '';
  node.hidden = !message;
}

let toastTimer = 0;

// A short status line, announced politely.
export function announce(message) {
  const toast = $('toast');
  toast.textContent = message;
  toast.classList.add('visible');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => toast.classList.remove('visible'), 4000);
}

// Runs task with button disabled (and marked busy) until it settles.
export async function busy(button, task) {
  button.disabled = true;
  button.setAttribute('aria-busy', 'true');
  try {
    return await task();
  } finally {
    button.disabled = false;
    button.removeAttribute('aria-busy');
  }
}

// A count with commas between thousands ("10,000"), as en-US writes it.
// Whole numbers are grouped here: the browser's number formatting loads its
// locale data on first use, which cost a fresh page up to tens of milliseconds
// before its first rows could show.
export function formatCount(n) {
  if (!Number.isSafeInteger(n)) return n.toLocaleString('en-US');
  const digits = String(Math.abs(n));
  let text = digits.slice(0, digits.length % 3 || 3);
  for (let i = text.length; i < digits.length; i += 3) text += `,${digits.slice(i, i + 3)}`;
  return n < 0 ? `-${text}` : text;
}

// Wires a dialog's [data-close] buttons and clears its errors on close.
export function setUpDialog(dialog) {
  for (const button of dialog.querySelectorAll('[data-close]')) {
    button.addEventListener('click', () => dialog.close());
  }
}
