// Replication figures against real node processes on loopback:
//  1. change propagation: 50 profile changes on A, the time until B and C
//     (all three using one seed) serve the new value: median and p95;
//  2. repair of a directory with 1,000 children arriving at a node that
//     lacks them (B was down while A made them);
//  3. start-up of a node whose store holds 10,000 users with addresses:
//     time to ready, and the seed's resident memory for the subscriptions.
// Usage (see README.md beside this file): run_js_test.sh VELMOR make_users_dir figures.js MAKE_USERS_BIN
'use strict';
const child_process = require('child_process');
const path = require('path');
const h = require('../../tests/support/node_harness');

const makeUsers = process.argv[2];
// Info-level logging, as a node runs for its user.
const conf = {RunMode: 'prod'};
const quantile = (xs, q) => xs.slice().sort((x, y) => x - y)[Math.min(xs.length - 1, Math.floor(q * xs.length))];

async function propagation(seed) {
  const a = await h.startNode({name: 'a', seeds: [seed.pubsubAddr], conf});
  const others = [await h.startNode({name: 'b', seeds: [seed.pubsubAddr], conf}),
                  await h.startNode({name: 'c', seeds: [seed.pubsubAddr], conf})];
  const user = await a.ok('AutoRegister', ['']);
  const tokenA = (await a.ok('Login', [user.key, user.password, '']))[0];
  const tokens = [];
  for (const n of others) tokens.push((await n.ok('Login', [user.key, user.password, '']))[0]);
  const times = [];
  for (let i = 0; i < 50; i++) {
    const name = 'change ' + i;
    const start = process.hrtime.bigint();
    await a.ok('MutateUser', [tokenA, JSON.stringify({Name: name})]);
    await Promise.all(others.map(async (n, j) => {
      await h.waitFor('change on ' + n.name, async () => {
        const [, u] = await n.call('GetUserByToken', [tokens[j], '']);
        return u && u.name === name;
      }, 30000, 2);
      times.push(Number(process.hrtime.bigint() - start) / 1e6);
    }));
  }
  console.log(`propagation A -> B,C through the seed: ${times.length} arrivals, ` +
              `median ${quantile(times, 0.5).toFixed(1)} ms, p95 ${quantile(times, 0.95).toFixed(1)} ms`);
  return {a, b: others[0], tokenA, tokenB: tokens[0], home: user.quickEntries[0].fullKey};
}

async function dirRepair({a, b, tokenA, tokenB, home}) {
  const dir = await a.ok('Mkdir', [tokenA, home, 'thousand']);
  await h.waitFor('dir on B', async () => !(await b.call('GetResourceByKey', [tokenB, '', dir.key]))[1], 60000);
  await b.stop();
  for (let i = 0; i < 1000; i++) await a.ok('Mkdir', [tokenA, dir.key, 'child ' + i]);
  await b.start();
  const start = process.hrtime.bigint();
  await h.waitFor('1000 children on B', async () => {
    const [res, err] = await b.call('GetResourceByKey', [tokenB, '', dir.key]);
    return !err && (res.subResources || []).length === 1000;
  }, 120000, 10);
  console.log(`repair of a directory with 1000 children on a node that lacked them: ` +
              `${(Number(process.hrtime.bigint() - start) / 1e6).toFixed(0)} ms`);
}

async function startup(seed) {
  const before = seed.rssKiB();
  const start = Date.now();
  let t0;
  const n = await h.startNode({
    name: 'many', seeds: [seed.pubsubAddr], conf,
    prepare: async (dir) => {
      child_process.execFileSync(makeUsers, [path.join(dir, 'var', 'db_data'), '10000']);
      t0 = Date.now();
    },
  });
  const ready = Date.now() - t0;
  await h.sleep(1000);
  const after = seed.rssKiB();
  console.log(`start-up with 10000 users (20000 topics): ready after ${ready} ms; ` +
              `seed RSS ${(before / 1024).toFixed(1)} MiB -> ${(after / 1024).toFixed(1)} MiB ` +
              `(+${((after - before) / 1024).toFixed(1)} MiB); store filled in ${t0 - start} ms`);
  await n.stop();
}

(async () => {
  try {
    const seed = await h.startNode({name: 'seed', conf});
    const nodes = await propagation(seed);
    await dirRepair(nodes);
    await startup(seed);
  } finally {
    await h.stopAll();
  }
})().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
