// A directory with many children between two real node processes on
// loopback: A (a seed) and B (dialling A), explicit configurations from the
// harness. For each size the directory is filled on both stores alike
// (make_children, nodes stopped), so the nodes start in step. Then:
//  1. a change while B is down, carried by A's announcement of the
//     directory: B is stopped, A makes one more child, B starts, A reads the
//     directory (GetResourceByKey, which announces it with its children);
//     the time from that read until B holds the new child, the read's own
//     duration, and the announcement's bytes (from A's "Announce data" line);
//  2. a change with both up: A makes one more child (Mkdir announces the new
//     child); the time until B holds it.
// B is watched with GetResourcesTotalSize, which reads B's store only and
// announces nothing.
// Both are run `runs` times per size; medians are printed.
// Usage: run_js_test.sh VELMOR NPM_DIR big_dir.js MAKE_CHILDREN [sizes, e.g. 1000,10000] [bound ms] [runs]
'use strict';
const child_process = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const h = require('../../tests/support/node_harness');

const makeChildren = process.argv[2];
const sizes = (process.argv[3] || '1000,10000').split(',').map(Number);
const bound = Number(process.argv[4] || 60000);
const runs = Number(process.argv[5] || 3);
// Info-level logging, as a node runs for its user.
const conf = {RunMode: 'prod'};
const ms = (start) => Number(process.hrtime.bigint() - start) / 1e6;

// Directories under `key` on `node` as B's own store has them (the
// directory itself counts one).
async function dirsOn(node, token, key) {
  const [, dirs, , err] = await node.call('GetResourcesTotalSize', [token, [key]]);
  if (err) throw new Error('GetResourcesTotalSize on ' + node.name + ': ' + err);
  return dirs;
}

// Waits until B holds `want` directories under `key`; answers ms since
// `start`, or null when the bound passed.
async function arrival(b, token, key, want, start) {
  try {
    await h.waitFor(`${want - 1} children on B`, async () => (await dirsOn(b, token, key)) >= want,
                    bound, 20);
    return ms(start);
  } catch (e) {
    return null;
  }
}

// Bytes of the JSON in A's last "Announce data:" line after log offset `from`.
function announcedBytes(a, from) {
  const text = a.logText().slice(from);
  const lines = text.split('\n').filter((l) => l.includes('Announce data:['));
  if (!lines.length) return null;
  const line = lines[lines.length - 1];
  const start = line.indexOf('Announce data:[') + 'Announce data:'.length;
  return Buffer.byteLength(line.slice(start, line.lastIndexOf(']') + 1));
}

const show = (t) => (t === null ? `not within ${bound} ms` : `${t.toFixed(0)} ms`);
// The median of `ts` (null: never arrived, counted as the longest).
function showMedian(ts) {
  const sorted = ts.map((t) => (t === null ? Infinity : t)).sort((x, y) => x - y);
  const m = sorted[Math.floor(sorted.length / 2)];
  return `median ${m === Infinity ? 'never' : m.toFixed(0) + ' ms'} of ${ts.length}`;
}

(async () => {
  try {
    const a = await h.startNode({name: 'a', conf});
    const b = await h.startNode({name: 'b', seeds: [a.pubsubAddr], conf});
    const user = await a.ok('AutoRegister', ['']);
    const home = user.quickEntries[0].fullKey;
    const tokenA = (await a.ok('Login', [user.key, user.password, '']))[0];
    const tokenB = (await b.ok('Login', [user.key, user.password, '']))[0];
    console.log(`load ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}`);
    for (const n of sizes) {
      const dir = await a.ok('Mkdir', [tokenA, home, 'big ' + n]);
      await h.waitFor('directory on B', async () => (await dirsOn(b, tokenB, dir.key)) === 1, bound);
      await a.stop();
      await b.stop();
      for (const node of [a, b]) {
        child_process.execFileSync(makeChildren, [path.join(node.dir, 'var', 'db_data'), dir.key, String(n)]);
      }
      await a.start();
      await b.start();
      await h.waitFor('B in step', async () => (await dirsOn(b, tokenB, dir.key)) === n + 1, bound);

      const checkStart = process.hrtime.bigint();
      await dirsOn(b, tokenB, dir.key);
      console.log(`${n} children: one check on B takes ${ms(checkStart).toFixed(0)} ms ` +
                  '(the arrival times below include up to one check)');
      const viaDir = [];
      const direct = [];
      for (let r = 0; r < runs; r++) {
        // 1. A change B missed, carried by the directory's announcement.
        await b.stop();
        await a.ok('Mkdir', [tokenA, dir.key, `made while B was down ${r}`]);
        await b.start();
        const held = await dirsOn(b, tokenB, dir.key);
        const logFrom = a.logText().length;
        const start = process.hrtime.bigint();
        await a.ok('GetResourceByKey', [tokenA, '', dir.key]);
        const readMs = ms(start);
        viaDir.push(await arrival(b, tokenB, dir.key, held + 1, start));
        const bytes = announcedBytes(a, logFrom);
        const log = a.logText().slice(logFrom);
        const split = log.includes('split units over several publications');
        const dropped = log.split('\n').filter((l) => l.includes('publish message dropped')).length;
        console.log(`  run ${r}: directory announcement ${bytes} bytes` +
                    `${split ? ' (split over several publications)' : ''}` +
                    `${dropped ? `, ${dropped} publication(s) dropped as too long` : ''}; ` +
                    `A's read with the announcement ${readMs.toFixed(0)} ms; ` +
                    `the missed child on B after ${show(viaDir[r])}`);

        // 2. A change made while both are up.
        const before = await dirsOn(b, tokenB, dir.key);
        const start2 = process.hrtime.bigint();
        await a.ok('Mkdir', [tokenA, dir.key, `made with B up ${r}`]);
        direct.push(await arrival(b, tokenB, dir.key, before + 1, start2));
        console.log(`  run ${r}: a new child made on A is on B after ${show(direct[r])}`);
      }
      console.log(`${n} children: missed child through the directory's announcement ` +
                  `${showMedian(viaDir)}; new child with both up ${showMedian(direct)}`);
    }
  } finally {
    await h.stopAll();
  }
})().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
