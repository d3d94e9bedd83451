// Start of the page: waits for the node, signs in with a remembered token,
// then shows the view named by the address's hash.
import {codeSignInView, emailSignUpView, resetView, signInView, signUpView} from './auth.js';
import {FileBrowser} from './browser.js';
import {$, notify} from './dom.js';
import {waitUntilReady} from './loading.js';
import {renderProfile} from './profile.js';
import {onWaiting} from './rpc.js';
import {onSessionChange, restore, session, signOut} from './session.js';

const view = $('#view');
const publicViews = {
  signin: signInView,
  signup: signUpView,
  'email-signup': emailSignUpView,
  'code-signin': codeSignInView,
  reset: resetView,
};
let browser = null;

onWaiting((waiting) => {
  $('#waiting').hidden = !waiting;
});

onSessionChange((s) => {
  $('#account').hidden = !s.user;
  $('#account-name').textContent = s.user ? s.user.name || s.user.key : '';
  if (!s.user) browser = null;
});

$('#notice').addEventListener('click', () => ($('#notice').hidden = true));

$('#sign-out').addEventListener('click', () => {
  signOut();
  location.hash = '#/signin';
});

async function route() {
  const [name, ...rest] = location.hash.replace(/^#\/?/, '').split('/');
  try {
    if (publicViews[name]) return publicViews[name](view);
    if (!session.user) {
      location.hash = '#/signin';
      return;
    }
    if (name === 'profile') return renderProfile(view);
    if (!browser) browser = new FileBrowser();
    await browser.open(view, rest.join('/'));
  } catch (e) {
    notify(e.message, 'error');
  }
}

async function start() {
  await waitUntilReady(view);
  if (location.pathname !== '/') history.replaceState(null, '', '/' + location.hash);
  try {
    await restore();
  } catch (e) {
    notify('Please sign in again: ' + e.message, 'error');
  }
  window.addEventListener('hashchange', route);
  if (!location.hash || location.hash === '#/') location.hash = session.user ? '#/files' : '#/signin';
  else route();
}

start();
