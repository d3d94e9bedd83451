// Measures IsOfficialPeer calls per second over the WebSocket RPC endpoint
// with the hprose 2.0.51 client: one client calling back to back, then
// CLIENTS clients (one WebSocket each) calling back to back at the same time.
// Usage: node rpc_bench.js URL [SECONDS] [CLIENTS]
// Prints "sequential_calls_per_sec N" and "concurrent_calls_per_sec N".
'use strict';
const hprose = require('hprose');

const url = process.argv[2];
const seconds = Number(process.argv[3] || 5);
const clients = Number(process.argv[4] || 16);
if (!url || !/^wss?:\/\/(127\.\d+\.\d+\.\d+|localhost|\[::1\])[:/]/.test(url)) {
  console.error('usage: node rpc_bench.js ws://127.0.0.1:PORT/api/wsrpc [SECONDS] [CLIENTS]');
  process.exit(2);
}

function newClient() {
  const client = hprose.Client.create(url, []);
  client.timeout = 10000;
  return client;
}

function call(client) {
  return Promise.resolve(client.invoke('IsOfficialPeer', []));
}

// Calls back to back until the deadline; returns the number of answers.
async function loop(client, deadline) {
  let n = 0;
  while (Date.now() < deadline) {
    const answer = await call(client);
    if (!Array.isArray(answer) || answer.length !== 2) {
      throw new Error('unexpected answer: ' + JSON.stringify(answer));
    }
    n++;
  }
  return n;
}

// Runs `count` clients for the given seconds after a short warm-up;
// returns answers per second over all of them.
async function rate(count) {
  const pool = Array.from({length: count}, newClient);
  await Promise.all(pool.map((c) => loop(c, Date.now() + 500)));
  const start = process.hrtime.bigint();
  const deadline = Date.now() + seconds * 1000;
  const counts = await Promise.all(pool.map((c) => loop(c, deadline)));
  const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  for (const c of pool) if (typeof c.close === 'function') c.close();
  return counts.reduce((a, b) => a + b, 0) / elapsed;
}

(async () => {
  const sequential = await rate(1);
  console.log('sequential_calls_per_sec ' + sequential.toFixed(0));
  const concurrent = await rate(clients);
  console.log('concurrent_calls_per_sec ' + concurrent.toFixed(0));
  process.exit(0);
})().catch((e) => {
  console.error('rpc bench failed: ' + (e && e.stack || e));
  process.exit(1);
});
