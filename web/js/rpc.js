// The node's RPC methods over one WebSocket ("/api/wsrpc"), with the
// bundled hprose client. A method's last result is its error text ("" on
// success); `call` turns a non-empty one into an RpcError.

// Lookups of users and resources may wait about 31 s for other nodes, so a
// call gets well over that before the client gives up.
export const CALL_TIMEOUT_MS = 60000;
// A call pending longer than this shows the waiting banner.
const WAITING_AFTER_MS = 1200;

let client = null;
let pending = 0;
let waitingTimer = 0;
const waitingListeners = new Set();

function endpoint() {
  return (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/api/wsrpc';
}

function getClient() {
  if (!client) {
    client = window.hprose.Client.create(endpoint(), []);
    client.timeout = CALL_TIMEOUT_MS;
  }
  return client;
}

function setPending(delta) {
  pending += delta;
  clearTimeout(waitingTimer);
  if (pending === 0) {
    waitingListeners.forEach((fn) => fn(false));
  } else if (delta > 0) {
    waitingTimer = setTimeout(() => waitingListeners.forEach((fn) => fn(pending > 0)), WAITING_AFTER_MS);
  }
}

// Registers fn(isWaiting): told when calls have been pending a while and when none are.
export function onWaiting(fn) {
  waitingListeners.add(fn);
}

// An error text of the node, with its lines made readable.
export class RpcError extends Error {
  constructor(raw, values = []) {
    super(describeError(raw));
    this.raw = raw;
    this.values = values;
  }
  has(label) {
    return this.raw.includes(label);
  }
}

// "flow has 1 errors\n---errors[label]:text [file:line]\n" -> "label text".
export function describeError(raw) {
  const text = String(raw || '');
  const lines = text.split('\n').filter((l) => l.startsWith('---errors['));
  if (!lines.length) return text.trim() || 'unknown error';
  return lines
    .map((l) => {
      const m = /^---errors\[(.*?)\]:(.*?)(?: \[[^\]]*\])?$/.exec(l);
      if (!m) return l;
      const detail = m[2] === '<nil>' ? '' : m[2];
      return (m[1] + ' ' + detail).trim();
    })
    .join('\n');
}

// Calls `method` and returns its raw result.
export async function invoke(method, args = []) {
  setPending(1);
  try {
    return await new Promise((resolve, reject) => {
      getClient().invoke(method, args).then(resolve, (e) => {
        reject(e instanceof Error ? e : new Error(String(e)));
      });
    });
  } catch (e) {
    if (/timeout/i.test(e.message)) throw new Error('the node did not answer in time');
    throw new Error(method + ' failed: ' + e.message);
  } finally {
    setPending(-1);
  }
}

// Calls a method whose results end with an error text; returns the other
// results as a list, or throws RpcError (with those results in `values`).
export async function call(method, args = []) {
  const result = await invoke(method, args);
  const list = Array.isArray(result) ? result : [result];
  const err = list[list.length - 1];
  const values = list.slice(0, -1);
  if (typeof err === 'string' && err !== '') throw new RpcError(err, values);
  return values;
}
