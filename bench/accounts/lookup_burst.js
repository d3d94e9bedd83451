// 100 concurrent lookups of unknown user keys (Login with random keys: each
// waits for other nodes up to about 31 s) against one node process: the
// threads the process holds meanwhile (/proc/PID/status) and the latency of
// IsOfficialPeer calls made during the burst.
//
// Usage: bash tests/support/run_js_test.sh BUILD/velmor WORK bench/accounts/lookup_burst.js \
//          [AccountMaxWaitingLookups] [lookups]
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const hprose = require('hprose');
const h = require(path.join(__dirname, '..', '..', 'tests', 'support', 'node_harness'));

const maxWaiting = Number(process.argv[2] || 32);
const lookups = Number(process.argv[3] || 100);

function threadsOf(pid) {
  const m = /Threads:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : -1;
}

function pct(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
}

async function main() {
  const n = await h.startNode({name: 'burst', conf: {PasswordKDFIterations: 1000,
                                                   AccountMaxWaitingLookups: maxWaiting}});
  let sampler;
  try {
    const url = n.baseUrl + '/api/wsrpc';
    const idle = threadsOf(n.pid());
    let maxThreads = idle;
    sampler = setInterval(() => {
      try {
        maxThreads = Math.max(maxThreads, threadsOf(n.pid()));
      } catch (e) { /* the process ended */ }
    }, 50);

    const start = Date.now();
    const outcomes = {waited: 0, refusedAtOnce: 0, other: 0};
    const burst = Array.from({length: lookups}, async () => {
      const c = hprose.Client.create(url, []);
      c.timeout = 120000;
      const t = Date.now();
      let err;
      try {
        [, , err] = await c.invoke('Login', [crypto.randomUUID(), 'pw', '']);
      } catch (e) {
        err = 'RPC error: ' + e.message;
      }
      if (err.includes('too many lookups are waiting')) outcomes.refusedAtOnce++;
      else if (err.includes('can not find user')) outcomes.waited++;
      else outcomes.other++, console.log('  lookup answered: ' + err.slice(0, 120));
      return Date.now() - t;
    });

    // IsOfficialPeer once every 100 ms while the burst lasts.
    const latencies = [];
    let burstDone = false;
    const all = Promise.all(burst).then((d) => { burstDone = true; return d; });
    const probe = hprose.Client.create(url, []);
    probe.timeout = 60000;
    await h.sleep(500);
    let probeFailures = 0;
    while (!burstDone) {
      const t = process.hrtime.bigint();
      try {
        await probe.invoke('IsOfficialPeer', []);
        latencies.push(Number(process.hrtime.bigint() - t) / 1e6);
      } catch (e) {
        probeFailures++;
        console.log('  IsOfficialPeer failed: ' + e.message);
      }
      await h.sleep(100);
    }
    const durations = await all;
    latencies.sort((a, b) => a - b);
    console.log(`AccountMaxWaitingLookups=${maxWaiting}, ${lookups} concurrent lookups of unknown keys`);
    console.log(`  outcomes: ${JSON.stringify(outcomes)}; burst took ${((Date.now() - start) / 1000).toFixed(1)} s` +
                ` (longest call ${(Math.max(...durations) / 1000).toFixed(1)} s)`);
    console.log(`  process threads: ${idle} idle before, at most ${maxThreads} during the burst`);
    if (probeFailures) console.log(`  IsOfficialPeer failures: ${probeFailures}`);
    console.log(`  IsOfficialPeer during the burst: ${latencies.length} calls, median ${pct(latencies, 0.5).toFixed(2)} ms,` +
                ` p99 ${pct(latencies, 0.99).toFixed(2)} ms, max ${latencies[latencies.length - 1].toFixed(2)} ms`);
  } finally {
    clearInterval(sampler);
    await h.stopAll();
  }
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
