// Modal questions in the page's one <dialog>: a text prompt and a yes/no.
import {$, h, replace} from './dom.js';

function open(title, body, okText, readValue) {
  const dialog = $('#dialog');
  return new Promise((resolve) => {
    const ok = h('button', {type: 'submit', class: 'primary', text: okText});
    const cancel = h('button', {type: 'button', text: 'Cancel', on: {click: () => dialog.close('cancel')}});
    const form = h('form', {method: 'dialog', class: 'dialog-form'},
      h('h2', {text: title}), body, h('div', {class: 'actions'}, cancel, ok));
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      dialog.close('ok');
    });
    replace(dialog, form);
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok' ? readValue() : null), {once: true});
    dialog.returnValue = '';
    dialog.showModal();
    const input = form.querySelector('input');
    if (input) {
      input.focus();
      input.select();
    } else {
      ok.focus();
    }
  });
}

// Asks for a text; resolves with it (trimmed), or null when cancelled.
export function askText(title, label, initial = '', okText = 'OK') {
  const input = h('input', {type: 'text', value: initial, name: 'value', attrs: {'aria-label': label}});
  const body = h('label', {class: 'field'}, h('span', {class: 'field-label', text: label}), input);
  return open(title, body, okText, () => input.value.trim());
}

// Asks a yes/no question; resolves true or null.
export function confirmAction(title, text, okText = 'OK') {
  return open(title, h('p', {text}), okText, () => true);
}

// Shows content with a close button.
export function showInfo(title, body) {
  return open(title, body, 'Close', () => true);
}
