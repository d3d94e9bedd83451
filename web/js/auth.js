// Sign-up and sign-in views: automatic registration, e-mail registration,
// login by key or address and password, login by e-mail code, password
// reset by code.
import {actionForm, field, h, notify, replace} from './dom.js';
import {call} from './rpc.js';
import {signedIn} from './session.js';

// Purposes of an e-mail code, as the node knows them.
const CODE_FOR_PASSWORD = 1;
const CODE_FOR_REGISTRATION = 2;
const CODE_FOR_OTHER = 3;

function page(title, ...content) {
  return h('section', {class: 'auth card'}, h('h1', {text: title}), ...content);
}

function links(...items) {
  return h('p', {class: 'auth-links'}, ...items.flatMap(([text, href], i) =>
    [i ? ' · ' : '', h('a', {href, text})]));
}

function enterDrive(token, user) {
  signedIn(token, user);
  location.hash = '#/files';
}

// A "send code" button for the e-mail in `emailInput`.
function codeButton(emailInput, purpose) {
  const button = h('button', {type: 'button', text: 'Send code'});
  button.addEventListener('click', async () => {
    button.disabled = true;
    try {
      await call('SendEmailVeriCode', [emailInput.value.trim(), purpose]);
      notify('A code was sent to ' + emailInput.value.trim() + '; it is valid for 30 minutes.');
    } catch (e) {
      notify(e.message, 'error');
    } finally {
      button.disabled = false;
    }
  });
  return button;
}

export function signInView(view) {
  const key = field('User key or e-mail address', {name: 'key', autocomplete: 'username', required: true});
  const pwd = field('Password', {name: 'password', type: 'password', autocomplete: 'current-password', required: true});
  const choices = h('div', {class: 'choices'});
  const login = async (keyText) => {
    try {
      const [token, users] = await call('Login', [keyText, pwd.input.value, '']);
      enterDrive(token, users[0]);
    } catch (e) {
      const users = (e.values && e.values[1]) || [];
      if (e.has && e.has('the email reference multiple users') && users.length > 1) {
        showChoices(users);
        return;
      }
      throw e;
    }
  };
  // Several users share this address: the user picks one, logged in by key.
  const showChoices = (users) => {
    replace(choices, h('p', {text: 'Several users use this address. Choose one:'}),
      h('ul', {class: 'user-choices'}, users.map((u) => h('li', {},
        h('button', {type: 'button', class: 'user-choice', dataset: {key: u.key}, on: {
          click: () => login(u.key).catch((err) => notify(err.message, 'error')),
        }}, h('strong', {text: u.name || '(no name)'}), ' ', h('code', {text: u.key}))))));
  };
  replace(view, page('Sign in',
    actionForm([key.row, pwd.row], 'Sign in', () => login(key.input.value.trim())),
    choices,
    links(['Create a drive', '#/signup'], ['Sign up with e-mail', '#/email-signup'],
      ['Sign in with an e-mail code', '#/code-signin'], ['Forgot password', '#/reset'])));
  key.input.focus();
}

export function signUpView(view) {
  const result = h('div', {class: 'stack'});
  const create = actionForm([h('p', {text: 'Creates a new user on this node with a generated password.'})],
    'Create my drive', async () => {
      const [user] = await call('AutoRegister', ['']);
      const password = user.password;
      const [token, users] = await call('Login', [user.key, password, '']);
      signedIn(token, users[0] || user);
      showCredentials(result, user.key, password);
      create.hidden = true;
    });
  replace(view, page('Create a drive', create, result,
    links(['Sign in', '#/signin'], ['Sign up with e-mail', '#/email-signup'])));
}

// The generated password, shown once, with a copy button.
function showCredentials(box, key, password) {
  const copy = h('button', {type: 'button', id: 'copy-password', text: 'Copy password'});
  copy.addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(password);
      copy.textContent = 'Copied';
    } catch (e) {
      notify('Copy failed: select the password and copy it by hand.', 'error');
    }
  });
  replace(box,
    h('p', {class: 'warning', text: 'Note your password now: it is shown only this once. ' +
      'Change it to one of your own in your profile.'}),
    h('dl', {class: 'credentials'},
      h('dt', {text: 'User key'}), h('dd', {}, h('code', {id: 'new-user-key', text: key})),
      h('dt', {text: 'Password'}), h('dd', {}, h('code', {id: 'new-password', text: password}), ' ', copy)),
    h('p', {}, h('a', {class: 'button primary', href: '#/files', id: 'open-drive', text: 'Open my drive'}),
      ' ', h('a', {class: 'button', href: '#/profile', text: 'Change password'})));
}

export function emailSignUpView(view) {
  const email = field('E-mail address', {name: 'email', type: 'email', autocomplete: 'email', required: true});
  const code = field('Code from the e-mail', {name: 'code', required: true});
  const pwd = field('Password', {name: 'password', type: 'password', autocomplete: 'new-password', required: true});
  replace(view, page('Sign up with e-mail',
    actionForm([email.row, h('p', {}, codeButton(email.input, CODE_FOR_REGISTRATION)), code.row, pwd.row],
      'Sign up', async () => {
        const [user, token] = await call('EmailRegister', [email.input.value.trim(), pwd.input.value, code.input.value.trim()]);
        enterDrive(token, user);
      }),
    links(['Sign in', '#/signin'], ['Create a drive without e-mail', '#/signup'])));
}

export function codeSignInView(view) {
  const email = field('E-mail address', {name: 'email', type: 'email', autocomplete: 'email', required: true});
  const code = field('Code from the e-mail', {name: 'code', required: true});
  replace(view, page('Sign in with an e-mail code',
    actionForm([email.row, h('p', {}, codeButton(email.input, CODE_FOR_OTHER)), code.row], 'Sign in', async () => {
      const [token, user] = await call('GetUserByVeriCode', [email.input.value.trim(), code.input.value.trim()]);
      enterDrive(token, user);
    }),
    links(['Sign in with a password', '#/signin'])));
}

export function resetView(view) {
  const email = field('E-mail address', {name: 'email', type: 'email', autocomplete: 'email', required: true});
  const code = field('Code from the e-mail', {name: 'code', required: true});
  const pwd = field('New password', {name: 'password', type: 'password', autocomplete: 'new-password', required: true});
  replace(view, page('Reset your password',
    actionForm([email.row, h('p', {}, codeButton(email.input, CODE_FOR_PASSWORD)), code.row, pwd.row],
      'Set the new password', async () => {
        const [token, user] = await call('ResetPsswordByVeriCode', [email.input.value.trim(), code.input.value.trim(), pwd.input.value]);
        enterDrive(token, user);
      }),
    links(['Sign in', '#/signin'])));
}
