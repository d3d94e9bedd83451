// The node side of the transfer figures: for each network shape asked for,
// a seed and nodes A and B (fresh folders), a file uploaded on A, and its
// download through "/api/file" on B, which fetches it from A while it
// streams it. Prints one JSON object per shape on stdout.
//
//   node figures.js BIG_FILE PROBE_FILE SHAPE...
//
// SHAPE is "direct-key", "direct-open", "relayed-key" or "relayed-open":
// direct = A and B use the seed's tracker and punch a direct connection
// (made before the timing, with a small file); relayed = no tracker, every
// chunk goes through the overlay; key = a shared NetworkKey (mutual TLS),
// open = NetworkKey "open". PROBE_FILE is uploaded twice more (two
// digests) for the first-byte times: a whole download and a range of its
// last 65536 bytes, each of content B does not hold yet.
//
// Needs VELMOR_BIN and NODE_PATH (the hprose client) like the end-to-end
// tests, and FIG_BIG_SHA1 (BIG_FILE's digest, checked against A's); node
// folders go under TMPDIR (kept with KEEP_NODES=1, as the script sets it,
// less their content files). Run inside a network namespace.
'use strict';
const assert = require('assert');
const child_process = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');
const h = require('../../tests/support/node_harness');
const drive = require('../../tests/support/drive_client');

const UPLOAD_CHUNK = 4 << 20;
const BOUND = 120000;
const RANGE_TAIL = 65536;

const log = (...a) => console.error('[figures]', ...a);

// Uploads a file from disk on `n` (4 MiB chunks read one at a time), with
// `prefix` (a few bytes) in front so that the same data gives a new digest.
async function uploadFile(n, s, name, file, prefix = Buffer.alloc(0)) {
  const size = fs.statSync(file).size + prefix.length;
  await drive.uploadedChunks(n, s.token, name, size, UPLOAD_CHUNK);
  const fd = fs.openSync(file, 'r');
  try {
    for (let i = 0; i * UPLOAD_CHUNK < size; i++) {
      const len = Math.min(UPLOAD_CHUNK, size - i * UPLOAD_CHUNK);
      const chunk = Buffer.allocUnsafe(len);
      let at = 0;
      let pos = i * UPLOAD_CHUNK;
      if (pos < prefix.length) {
        at = prefix.copy(chunk, 0, pos);
        pos = 0;
      } else {
        pos -= prefix.length;
      }
      while (at < len) {
        const r = fs.readSync(fd, chunk, at, len - at, pos);
        assert(r > 0, 'short read of ' + file);
        at += r;
        pos += r;
      }
      const res = await drive.postChunk(n, s.token, name, size, UPLOAD_CHUNK, i, chunk);
      assert.strictEqual(res.Error, '', 'chunk ' + i + ' of ' + name);
    }
  } finally {
    fs.closeSync(fd);
  }
  const [made, err] = await n.call('MakeResourceForUploadFile', [s.token, s.home, name, size, 17, UPLOAD_CHUNK]);
  assert.strictEqual(err, '', 'MakeResourceForUploadFile ' + name);
  return {hash: made.hash, size};
}

async function waitListed(b, token, home, names) {
  await h.waitFor(names.join(',') + ' listed on ' + b.name, async () => {
    const [res, err] = await b.call('GetResourceByKey', [token, '', home]);
    const have = new Set((res && res.subResources || []).map((r) => r.name));
    return !err && names.every((n) => have.has(n));
  }, BOUND);
}

// CPU seconds (user + system) a process has used so far.
function cpuSeconds(pid) {
  const fields = fs.readFileSync('/proc/' + pid + '/stat', 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;  // utime, stime in ticks of 1/100 s
}

// curl of the download route on `n` into /dev/null; resolves with curl's
// figures (seconds since the request: first response byte, end).
function curlDownload(n, token, hash, extraArgs = []) {
  const url = n.baseUrl + drive.downloadPath(token, hash);
  const fmt = '{"code":%{http_code},"bytes":%{size_download},"ttfb":%{time_starttransfer},"total":%{time_total}}';
  return new Promise((resolve, reject) => {
    const p = child_process.spawn('curl', ['--noproxy', '*', '-s', '--max-time', '3600',
      '-o', '/dev/null', '-w', fmt, ...extraArgs, url], {stdio: ['ignore', 'pipe', 'inherit']});
    let out = '';
    p.stdout.on('data', (d) => (out += d));
    p.on('exit', (code) => (code === 0 ? resolve(JSON.parse(out)) : reject(new Error('curl exit ' + code + ' ' + out))));
  });
}

// GET with Node's client: seconds to the response head and to the first
// body byte; reads the rest into nowhere and counts it.
function firstByte(n, token, hash, headers = {}) {
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const sec = () => Number(process.hrtime.bigint() - t0) / 1e9;
    const req = http.get({host: '127.0.0.1', port: n.httpPort, path: drive.downloadPath(token, hash), headers,
      timeout: BOUND}, (res) => {
      const head = sec();
      let body = null;
      let bytes = 0;
      res.on('data', (d) => {
        if (body === null) body = sec();
        bytes += d.length;
      });
      res.on('end', () => resolve({code: res.statusCode, head, body, total: sec(), bytes}));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', reject);
  });
}

const countLog = (node, text) => node.logText().split('\n').filter((l) => l.includes(text)).length;

async function network(direct, keyed) {
  const common = {RunMode: 'prod', PasswordKDFIterations: 1000, NetworkKey: keyed ? h.sharedNetworkKey : 'open'};
  const seedConf = Object.assign({}, common);
  if (direct) {
    seedConf.TrackerServerUDPPort = await h.freePort();
    seedConf.TrackerServerTCPPort = await h.freePort();
  }
  const seed = await h.startNode({name: 'seed', conf: seedConf});
  const conf = Object.assign({}, common, direct ? {
    RemoteTrackerUDPAddrs: '127.0.0.1:' + seedConf.TrackerServerUDPPort,
    RemoteTrackerTCPAddrs: '127.0.0.1:' + seedConf.TrackerServerTCPPort,
  } : {});
  const a = await h.startNode({name: 'a', seeds: [seed.pubsubAddr], conf});
  const b = await h.startNode({name: 'b', seeds: [seed.pubsubAddr], conf});
  return {seed, a, b};
}

// With PERF_DIR set, `perf record` samples A and B during the big
// download into PERF_DIR/<shape>.data (for a look at where the time goes).
function startPerf(name, pids) {
  if (!process.env.PERF_DIR) return null;
  const out = path.join(process.env.PERF_DIR, name + '.data');
  return child_process.spawn('perf', ['record', '-q', '-F', process.env.PERF_FREQ || '1999', '--call-graph', process.env.PERF_CALLGRAPH || 'fp', '-o', out,
    '-p', pids.join(',')], {stdio: 'ignore'});
}

async function stopPerf(perf) {
  if (!perf) return;
  const ended = new Promise((resolve) => perf.once('exit', resolve));
  perf.kill('SIGINT');
  await ended;
}

async function shape(name, bigFile, probeFile) {
  const direct = name.startsWith('direct');
  const keyed = name.endsWith('-key');
  const out = {shape: name};
  try {
    const {seed, a, b} = await network(direct, keyed);
    out.dirs = {seed: seed.dir, a: a.dir, b: b.dir};
    const s = await drive.signIn(a);
    const [tokenB, , lerr] = await b.call('Login', [s.user.key, s.user.password, '']);
    assert.strictEqual(lerr, '');

    const smallFile = path.join(path.dirname(probeFile), 'small-' + name + '.bin');
    fs.writeFileSync(smallFile, crypto.randomBytes(256 * 1024));
    const t0 = Date.now();
    const small = await uploadFile(a, s, 'small.bin', smallFile);
    const big = await uploadFile(a, s, 'big.bin', bigFile);
    out.upload_seconds = (Date.now() - t0) / 1000;
    const whole = await uploadFile(a, s, 'probe-whole.bin', probeFile, Buffer.from('w'));
    const tail = await uploadFile(a, s, 'probe-tail.bin', probeFile, Buffer.from('t'));
    out.big_sha1_ok = big.hash === process.env.FIG_BIG_SHA1;
    await waitListed(b, tokenB, s.home, ['small.bin', 'big.bin', 'probe-whole.bin', 'probe-tail.bin']);

    // Warm-up: B finds A and opens a connection (relayed at once; a direct
    // one is punched in the background).
    const warm = await curlDownload(b, tokenB, small.hash);
    assert.strictEqual(warm.bytes, small.size, 'warm-up download: ' + JSON.stringify(warm));
    if (direct) {
      await h.waitFor('direct connection (p2p.DialRetry success on b)',
          async () => countLog(b, 'p2p.DialRetry success') > 0, BOUND);
    }

    const logBefore = b.logText().length;
    const cpu0 = {a: cpuSeconds(a.pid()), b: cpuSeconds(b.pid()), seed: cpuSeconds(seed.pid())};
    const perf = startPerf(name, [a.pid(), b.pid()]);
    const got = await curlDownload(b, tokenB, big.hash);
    await stopPerf(perf);
    const cpu1 = {a: cpuSeconds(a.pid()), b: cpuSeconds(b.pid()), seed: cpuSeconds(seed.pid())};
    out.big = got;
    out.cpu_seconds = {a: cpu1.a - cpu0.a, b: cpu1.b - cpu0.b, seed: cpu1.seed - cpu0.seed};
    const during = b.logText().slice(logBefore);
    out.log_lines = {
      p2p: during.split('\n').filter((l) => l.includes('connKind:p2p')).length,
      relay: during.split('\n').filter((l) => l.includes('connKind:relay')).length,
      timeout: during.split('\n').filter((l) => l.includes('wait for chunk data timeout')).length,
      dropped: during.split('\n').filter((l) => l.includes('pubsubRouter send msg to conn timeout')).length,
    };
    if (got.code !== 200 || got.bytes !== big.size) {
      out.error = 'download of big.bin on b: ' + JSON.stringify(got);
    } else {
      // B keeps the content under its digest only once its SHA-1 matched.
      const stored = path.join(b.dir, 'var/upload', big.hash);
      try {
        await h.waitFor('big.bin verified and stored on b', async () => fs.existsSync(stored), BOUND);
        out.stored_on_b = true;
      } catch (e) {
        out.stored_on_b = false;
        out.error = e.message;
      }
    }

    out.first_byte_whole = await firstByte(b, tokenB, whole.hash);
    out.first_byte_whole.size = whole.size;
    const from = tail.size - RANGE_TAIL;
    out.first_byte_tail = await firstByte(b, tokenB, tail.hash, {Range: 'bytes=' + from + '-'});
    out.first_byte_tail.size = tail.size;
    if (out.first_byte_tail.code !== 206 || out.first_byte_tail.bytes !== RANGE_TAIL) {
      out.error = (out.error ? out.error + '; ' : '') + 'range answer ' + JSON.stringify(out.first_byte_tail);
    }
  } catch (e) {
    out.error = (out.error ? out.error + '; ' : '') + (e && e.message || String(e));
  }
  return out;
}

// Removes the content files of a shape's nodes (their logs stay, for a
// look afterwards) so that the next shape has the disk room.
function dropContent(dirs) {
  for (const dir of Object.values(dirs || {})) {
    const walk = (d) => {
      for (const e of fs.readdirSync(d, {withFileTypes: true})) {
        const p = path.join(d, e.name);
        if (e.isDirectory()) walk(p);
        else if (e.isFile() && fs.statSync(p).size > (1 << 20)) fs.unlinkSync(p);
      }
    };
    const upload = path.join(dir, 'var', 'upload');
    if (fs.existsSync(upload)) walk(upload);
  }
}

async function main() {
  const [bigFile, probeFile, ...shapes] = process.argv.slice(2);
  assert(bigFile && probeFile && shapes.length, 'usage: figures.js BIG_FILE PROBE_FILE SHAPE...');
  for (const name of shapes) {
    log('shape', name);
    let res;
    try {
      res = await shape(name, bigFile, probeFile);
    } finally {
      await h.stopAll();
    }
    dropContent(res.dirs);
    console.log(JSON.stringify(res));
  }
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
