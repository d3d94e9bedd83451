// File content between real node processes on loopback: a file uploaded on
// node A is downloaded through "/api/file" on node B, which fetches it from
// A while it streams it to the client. Two networks: one where the nodes
// have no tracker, so every chunk is relayed through the overlay, and one
// with a tracker on the seed, where the nodes punch a direct connection.
'use strict';
const assert = require('assert');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const h = require('../support/node_harness');
const drive = require('../support/drive_client');

const BOUND = 90000;  // generous: nodes under the sanitizers are slow
const CHUNK = 32768;  // the transfer's chunk size

const sha1 = (b) => crypto.createHash('sha1').update(b).digest('hex');

// Lines of `node`'s log that contain `text`.
const countLog = (node, text) => node.logText().split('\n').filter((l) => l.includes(text)).length;

// Uploads `data` on `n` under `name` in the user's home (4 MiB chunks).
async function put(n, s, name, data) {
  const file = await drive.upload(n, s, s.home, name, data, 4 << 20);
  assert.strictEqual(file.hash, sha1(data));
  return file;
}

// Waits until `b` lists `name` in the user's home (the file's metadata has
// been replicated, so B lets the user download it).
async function waitListed(b, token, home, name) {
  await h.waitFor(name + ' listed on ' + b.name, async () => {
    const [res, err] = await b.call('GetResourceByKey', [token, '', home]);
    return !err && (res.subResources || []).some((r) => r.name === name);
  }, BOUND);
}

// GET of the download route with a bound; resolves with the status, the
// headers and the body, or with {error} when the answer was cut short.
async function fetchAll(n, token, hash, headers = {}) {
  let res;
  try {
    res = await fetch(n.baseUrl + drive.downloadPath(token, hash),
        {headers, signal: AbortSignal.timeout(BOUND)});
    return {status: res.status, headers: res.headers, body: Buffer.from(await res.arrayBuffer())};
  } catch (e) {
    return {status: res ? res.status : 0, error: e};
  }
}

// A seed and two nodes; `tracker` puts a tracker on the seed that A and B use.
async function network(tracker) {
  const seedConf = {};
  if (tracker) {
    seedConf.TrackerServerUDPPort = await h.freePort();
    seedConf.TrackerServerTCPPort = await h.freePort();
  }
  const seed = await h.startNode({name: tracker ? 'seed-t' : 'seed', conf: seedConf});
  const conf = tracker ? {
    RemoteTrackerUDPAddrs: '127.0.0.1:' + seedConf.TrackerServerUDPPort,
    RemoteTrackerTCPAddrs: '127.0.0.1:' + seedConf.TrackerServerTCPPort,
  } : {};
  const a = await h.startNode({name: tracker ? 'a-direct' : 'a', seeds: [seed.pubsubAddr], conf});
  const b = await h.startNode({name: tracker ? 'b-direct' : 'b', seeds: [seed.pubsubAddr], conf});
  const s = await drive.signIn(a);
  const [tokenB, , err] = await b.call('Login', [s.user.key, s.user.password, '']);
  assert.strictEqual(err, '');
  return {seed, a, b, s, tokenB};
}

h.run(async (r) => {
  const {a, b, s, tokenB} = await network(false);

  await r.check('a file uploaded on A downloads whole on B through the relay', async () => {
    const data = crypto.randomBytes(3 * 1024 * 1024 + 17);
    const file = await put(a, s, 'whole.bin', data);
    await waitListed(b, tokenB, s.home, 'whole.bin');
    const got = await fetchAll(b, tokenB, file.hash);
    assert.strictEqual(got.status, 200, String(got.error));
    assert.strictEqual(got.body.length, data.length);
    assert(got.body.equals(data), 'the bytes differ');
    // B now holds the content under its digest and serves it locally.
    await h.waitFor('content stored on B', async () =>
      fs.existsSync(path.join(b.dir, 'var/upload', file.hash)), BOUND);
  });

  await r.check('a range near the end of a file held on A is served while it arrives', async () => {
    const data = crypto.randomBytes(12 * 1024 * 1024 + 5);
    const file = await put(a, s, 'range.bin', data);
    await waitListed(b, tokenB, s.home, 'range.bin');
    const from = data.length - 70000;
    const got = await fetchAll(b, tokenB, file.hash, {Range: 'bytes=' + from + '-'});
    assert.strictEqual(got.status, 206, String(got.error));
    assert.strictEqual(got.headers.get('content-range'),
        'bytes ' + from + '-' + (data.length - 1) + '/' + data.length);
    assert(got.body.equals(data.subarray(from)), 'the range differs');
  });

  await r.check('a sync interrupted by killing B resumes with only the missing chunks', async () => {
    const data = crypto.randomBytes(48 * 1024 * 1024);
    const chunks = Math.ceil(data.length / CHUNK);
    const file = await put(a, s, 'resume.bin', data);
    await waitListed(b, tokenB, s.home, 'resume.bin');
    const answeredBefore = countLog(a, 'send slice_data as one chunk');
    const passesBefore = countLog(b, 'remain chunks');
    const first = fetchAll(b, tokenB, file.hash);
    // A pass has been recorded in the info file: freeze A so that nothing
    // more arrives, then kill B in the middle of the sync.
    await h.waitFor('a pass on B', async () => countLog(b, 'remain chunks') > passesBefore, BOUND, 5);
    process.kill(a.pid(), 'SIGSTOP');
    try {
      b.proc.kill('SIGKILL');
      await b.exited;
      await first;
    } finally {
      process.kill(a.pid(), 'SIGCONT');
    }
    assert(!fs.existsSync(path.join(b.dir, 'var/upload', file.hash)), 'the sync had already finished');
    await b.start();
    const got = await fetchAll(b, tokenB, file.hash);
    assert.strictEqual(got.status, 200, String(got.error));
    assert(got.body.equals(data), 'the resumed file differs');
    const resumed = /resume the sync from its info file .*missing:(\d+)/.exec(b.logText());
    assert(resumed, 'B did not resume from its info file');
    assert(Number(resumed[1]) < chunks, 'B asked for every chunk again');
    const answered = countLog(a, 'send slice_data as one chunk') - answeredBefore;
    assert(answered < chunks * 1.5, 'A answered ' + answered + ' chunks for a file of ' + chunks);
  });

  await r.check('a holder serving corrupted content fails the download and B keeps nothing', async () => {
    const data = crypto.randomBytes(2 * 1024 * 1024);
    const file = await put(a, s, 'corrupt.bin', data);
    // The holder's stored copy changes under its name (same length).
    const stored = path.join(a.dir, 'var/upload', file.hash);
    const bad = Buffer.from(data);
    bad[bad.length - 100] ^= 0xff;
    fs.writeFileSync(stored, bad);
    await waitListed(b, tokenB, s.home, 'corrupt.bin');
    const got = await fetchAll(b, tokenB, file.hash);
    assert(got.error || got.status !== 200 || got.body.length < data.length,
        'corrupt content was passed off as good');
    assert(!fs.existsSync(path.join(b.dir, 'var/upload', file.hash)), 'B stored the corrupt content');
  });

  await r.check('a digest that climbs out of the store is not found', async () => {
    const got = await fetchAll(b, tokenB, '../../conf/app.conf');
    assert.strictEqual(got.status, 200);
    assert.match(JSON.parse(got.body.toString()).Error, /^can't find the file:/);
  });

  // The same download over a direct connection punched through the seed's
  // tracker.
  const d = await network(true);

  await r.check('with a tracker, B punches a direct connection to A and downloads over it', async () => {
    const small = crypto.randomBytes(100000);
    const first = await put(d.a, d.s, 'first.bin', small);
    await waitListed(d.b, d.tokenB, d.s.home, 'first.bin');
    const got1 = await fetchAll(d.b, d.tokenB, first.hash);
    assert(got1.body && got1.body.equals(small), 'first download differs');
    await h.waitFor('direct connection', async () => countLog(d.b, 'p2p.DialRetry success') > 0, BOUND);

    const data = crypto.randomBytes(8 * 1024 * 1024 + 3);
    const file = await put(d.a, d.s, 'direct.bin', data);
    await waitListed(d.b, d.tokenB, d.s.home, 'direct.bin');
    const relayedBefore = countLog(d.b, 'connKind:relay');
    const got = await fetchAll(d.b, d.tokenB, file.hash);
    assert.strictEqual(got.status, 200, String(got.error));
    assert(got.body.equals(data), 'direct download differs');
    assert(countLog(d.b, 'connKind:p2p') > 0, 'no chunk request went over the direct connection');
    assert.strictEqual(countLog(d.b, 'connKind:relay'), relayedBefore, 'chunks were relayed');
  });
});
