// The signed-in user: the token kept in this browser and the user record.
import {call} from './rpc.js';

const TOKEN_KEY = 'velmor.token';
const listeners = new Set();

export const session = {token: '', user: null};

export function onSessionChange(fn) {
  listeners.add(fn);
}

function changed() {
  listeners.forEach((fn) => fn(session));
}

// Keeps a new token and user (a token lasts 7 days; each refresh renews it).
export function signedIn(token, user) {
  session.token = token;
  session.user = user;
  localStorage.setItem(TOKEN_KEY, token);
  changed();
}

export function signOut() {
  session.token = '';
  session.user = null;
  localStorage.removeItem(TOKEN_KEY);
  changed();
}

// Signs in with the remembered token, which the node exchanges for a fresh
// one. Returns false (and forgets the token) when the node refuses it.
export async function restore() {
  const token = localStorage.getItem(TOKEN_KEY);
  if (!token) return false;
  try {
    const [newToken, user] = await call('GetUserByToken', [token, '']);
    signedIn(newToken, user);
    return true;
  } catch (e) {
    if (e.raw !== undefined) localStorage.removeItem(TOKEN_KEY);  // refused, not unreachable
    throw e;
  }
}

// Reloads the user record (and renews the token).
export async function reloadUser() {
  const [newToken, user] = await call('GetUserByToken', [session.token, '']);
  signedIn(newToken, user);
  return user;
}

// The home folder's key: the first quick entry's key path is the home key alone.
export function homeKey(user = session.user) {
  const entries = (user && user.quickEntries) || [];
  if (entries.length && entries[0].fullKey) return entries[0].fullKey.split('/')[0];
  const last = user && user.lastAccessEntry;
  return last && last.fullKey ? last.fullKey.split('/')[0] : '';
}

// Saves profile members (upper-camel names, as in the user's JSON form).
export async function mutateUser(members) {
  await call('MutateUser', [session.token, JSON.stringify(members)]);
}
