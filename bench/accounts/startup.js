// Start-up of a node whose store holds many users, each with an e-mail
// address: the time from the process start to its "ready." line, while it
// watches every user and address (two topics per user) on its own server and
// on one seed. Several builds may be compared in one run: their starts
// alternate, each build with a seed of its own build.
// Usage (see README.md beside this file):
//   run_js_test.sh VELMOR NPM_DIR startup.js MAKE_USERS [users] [runs] [OTHER_VELMOR...]
'use strict';
const child_process = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const h = require('../../tests/support/node_harness');

const makeUsers = process.argv[2];
const users = Number(process.argv[3] || 10000);
const runs = Number(process.argv[4] || 3);
const builds = [process.env.VELMOR_BIN, ...process.argv.slice(5)].map((b) => path.resolve(b));
// Info-level logging, as a node runs for its user.
const conf = {RunMode: 'prod'};
const median = (xs) => xs.slice().sort((x, y) => x - y)[Math.floor(xs.length / 2)];

// Starts a node of `build` over a copy of the filled store; answers the node
// and its time to ready in ms.
async function timedStart(build, seed, storeDir, name) {
  process.env.VELMOR_BIN = build;
  let t0;
  const node = await h.startNode({
    name, seeds: [seed.pubsubAddr], conf,
    prepare: async (dir) => {
      fs.cpSync(storeDir, path.join(dir, 'var', 'db_data'), {recursive: true});
      t0 = Date.now();
    },
  });
  return {node, ms: Date.now() - t0};
}

// Counts the log lines of `node` that contain `text`.
const countLines = (node, text) => node.logText().split('\n').filter((l) => l.includes(text)).length;

(async () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmor-startup-'));
  try {
    const storeDir = path.join(work, 'db_data');
    const fillStart = Date.now();
    child_process.execFileSync(makeUsers, [storeDir, String(users)]);
    console.log(`load ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}; ` +
                `store with ${users} users filled in ${Date.now() - fillStart} ms`);
    const seeds = [];
    for (const [i, build] of builds.entries()) {
      process.env.VELMOR_BIN = build;
      seeds.push(await h.startNode({name: 'seed' + i, conf}));
    }
    const times = builds.map(() => []);
    for (let r = 0; r < runs; r++) {
      for (const [i, build] of builds.entries()) {
        const {node, ms} = await timedStart(build, seeds[i], storeDir, `many${i}-${r}`);
        times[i].push(ms);
        const refused = countLines(node, 'subscribe refused on grpc server side');
        const timeouts = countLines(node, 'subscribe timeout');
        console.log(`  build ${i} run ${r}: ready after ${ms} ms ` +
                    `(subscribe refusals ${refused}, subscribe timeouts ${timeouts})`);
        await node.stop();
      }
    }
    for (const [i, build] of builds.entries()) {
      const ratio = (median(times[i]) / median(times[0])).toFixed(2);
      console.log(`build ${i} (${build}): start-up with ${users} users (${2 * users} topics) ` +
                  `ready after ${median(times[i])} ms median of ${runs} ` +
                  `[${times[i].join(', ')}]; ${ratio}x build 0`);
    }
  } finally {
    await h.stopAll();
    fs.rmSync(work, {recursive: true, force: true});
  }
})().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
