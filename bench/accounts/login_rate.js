// Login and GetUserByToken calls per second through the hprose client,
// sequential and with 16 concurrent clients, against one node process with
// the production KDF setting (PasswordKDFIterations, default 600000).
//
// Usage: bash tests/support/run_js_test.sh BUILD/velmor WORK bench/accounts/login_rate.js \
//          [seconds per figure] [iterations]
'use strict';
const crypto = require('crypto');
const path = require('path');
const hprose = require('hprose');
const h = require(path.join(__dirname, '..', '..', 'tests', 'support', 'node_harness'));

const seconds = Number(process.argv[2] || 10);
const iterations = Number(process.argv[3] || 600000);

// Runs `call` on `clients` clients for `seconds`; answers calls/s.
async function rate(clientsOf, clients, call) {
  const end = Date.now() + seconds * 1000;
  let done = 0;
  let failed = 0;
  await Promise.all(clientsOf(clients).map(async (c) => {
    while (Date.now() < end) {
      const ok = await call(c);
      if (ok) done++; else failed++;
    }
  }));
  return {perSecond: done / seconds, failed};
}

async function main() {
  const kdfRuns = 5;
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < kdfRuns; i++) crypto.pbkdf2Sync('password', 'salt-16-bytes...', iterations, 32, 'sha256');
  const kdfMs = Number(process.hrtime.bigint() - t0) / 1e6 / kdfRuns;
  console.log(`PBKDF2-HMAC-SHA256 ${iterations} iterations (OpenSSL via node): ${kdfMs.toFixed(1)} ms each`);

  const n = await h.startNode({name: 'bench', conf: {PasswordKDFIterations: iterations}});
  try {
    const [user] = await n.call('AutoRegister', ['']);
    const [token] = await n.call('Login', [user.key, user.password, '']);
    const url = n.baseUrl + '/api/wsrpc';
    const clientsOf = (k) => Array.from({length: k}, () => {
      const c = hprose.Client.create(url, []);
      c.timeout = 60000;
      return c;
    });
    const login = async (c) => (await c.invoke('Login', [user.key, user.password, '']))[2] === '';
    const byToken = async (c) => (await c.invoke('GetUserByToken', [token, '']))[2] === '';
    for (const [name, call] of [['Login', login], ['GetUserByToken', byToken]]) {
      for (const k of [1, 16]) {
        const r = await rate(clientsOf, k, call);
        console.log(`${name.padEnd(15)} clients=${String(k).padStart(2)}  ${r.perSecond.toFixed(1)} calls/s` +
                    (r.failed ? `  (${r.failed} failed)` : ''));
      }
    }
  } finally {
    await h.stopAll();
  }
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
