// Small DOM helpers. Every text goes in through textContent or a property,
// never through HTML parsing, so names from other users and nodes stay text.

// Makes an element. props: class, text, attrs (plain attributes), on
// (event name -> handler), dataset, and any other element property
// (type, value, href, checked, disabled, ...). children: nodes or texts.
export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(props)) {
    if (value === undefined || value === null) continue;
    if (name === 'class') el.className = value;
    else if (name === 'text') el.textContent = value;
    else if (name === 'attrs') for (const [a, v] of Object.entries(value)) el.setAttribute(a, v);
    else if (name === 'on') for (const [ev, fn] of Object.entries(value)) el.addEventListener(ev, fn);
    else if (name === 'dataset') Object.assign(el.dataset, value);
    else el[name] = value;
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

// Replaces the children of `el`.
export function replace(el, ...children) {
  el.replaceChildren();
  append(el, children);
  return el;
}

export const $ = (selector, root = document) => root.querySelector(selector);

// Shows a short message at the top of the page; `kind` is "error" or "info".
let noticeTimer = 0;
export function notify(text, kind = 'info') {
  const el = $('#notice');
  el.textContent = text;
  el.className = 'notice ' + kind;
  el.hidden = false;
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => (el.hidden = true), kind === 'error' ? 12000 : 5000);
}

// A labelled form field: returns {row, input}.
export function field(label, props = {}) {
  const input = h(props.tag || 'input', Object.assign({}, props, {tag: undefined}));
  const row = h('label', {class: 'field'}, h('span', {class: 'field-label', text: label}), input);
  return {row, input};
}

// A form whose submit runs `action`, disabling the button meanwhile and
// showing a failure in the form.
export function actionForm(fields, buttonText, action) {
  const status = h('p', {class: 'form-error', role: 'status'});
  const button = h('button', {type: 'submit', class: 'primary', text: buttonText});
  const el = h('form', {class: 'stack'}, ...fields, status, button);
  el.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    status.textContent = '';
    button.disabled = true;
    try {
      await action();
    } catch (e) {
      status.textContent = e.message;
    } finally {
      button.disabled = false;
    }
  });
  return el;
}
