// Resource and file figures of one node process on loopback, with the
// hprose client and plain HTTP:
//  1. upload of a large file in chunks (chunk route, then
//     MakeResourceForUploadFile), MB/s, against `curl -T` to nginx (WebDAV PUT);
//  2. download of that file from "/api/file" against nginx serving it
//     statically (curl, median of DOWNLOAD_RUNS), MiB/s;
//  3. Mkdir calls per second, one client and CLIENTS concurrent clients;
//  4. GetResourceByKey of a directory with 1,000 children (median of 10);
//  5. PasteResources (copy) of a flat and a nested tree of 1,000 resources.
// Each figure prints the machine load (uptime) before it runs.
// Usage (bench/resources/run.sh sets it up):
//   run_js_test.sh VELMOR NPM_DIR figures.js FILE NGINX_BASE_URL NGINX_ROOT
'use strict';
const assert = require('assert');
const child_process = require('child_process');
const fs = require('fs');
const http = require('http');
const path = require('path');
const hprose = require('hprose');
const h = require('../../tests/support/node_harness');

const [filePath, nginxUrl, nginxRoot] = process.argv.slice(2);
const chunkSize = Number(process.env.CHUNK_SIZE || 4 << 20);
const uploadRuns = Number(process.env.UPLOAD_RUNS || 3);
const downloadRuns = Number(process.env.DOWNLOAD_RUNS || 5);
const clients = Number(process.env.CLIENTS || 8);
// 1: before each upload, write and remove a scratch file as large as the
// upload, so both servers write into page-cache pages the kernel just freed
// (on a VM, pages never used before can cost more than the server itself).
const primePages = (process.env.PRIME_PAGES || '1') === '1';
const children = Number(process.env.CHILDREN || 1000);  // Mkdir calls and the flat directory's size
const fanout = Number(process.env.TREE_FANOUT || 10);    // the nested tree holds fanout^3 directories
const conf = {RunMode: 'prod'};  // info-level logging, as a node runs for its user

const median = (xs) => {
  const s = xs.slice().sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const nowMs = () => Number(process.hrtime.bigint()) / 1e6;
const mb = (bytes, ms) => bytes / 1e6 / (ms / 1000);
const mib = (bytesPerSec) => bytesPerSec / 1048576;
const load = () => child_process.execFileSync('uptime', {encoding: 'utf8'}).trim().replace(/^.*load/, 'load');
const agent = new http.Agent({keepAlive: true, maxSockets: 1});

function params(obj) {
  return new URLSearchParams(Object.entries(obj).map(([k, v]) => [k, String(v)])).toString();
}

// One HTTP request over the keep-alive agent; resolves with status and body text.
function request(url, method, headers, bodyParts) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, {method, headers, agent, timeout: 300000}, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({status: res.statusCode, body}));
    });
    req.on('timeout', () => req.destroy(new Error('timeout: ' + url)));
    req.on('error', reject);
    for (const part of bodyParts || []) req.write(part);
    req.end();
  });
}

// Posts one chunk as a multipart form built by hand (no extra copy of the bytes).
async function postChunk(n, token, name, size, index, bytes) {
  const boundary = '----velmorbench' + index;
  let head = '';
  for (const [k, v] of Object.entries({token, dstDir: '', name, lastModified: 17, fileSize: size,
    chunkSize, chunkIndex: index})) {
    head += `--${boundary}\r\nContent-Disposition: form-data; name="${k}"\r\n\r\n${v}\r\n`;
  }
  head += `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="blob"\r\n` +
          'Content-Type: application/octet-stream\r\n\r\n';
  const tail = `\r\n--${boundary}--\r\n`;
  const res = await request(n.baseUrl + '/api/file/chunk/upload', 'POST', {
    'Content-Type': 'multipart/form-data; boundary=' + boundary,
    'Content-Length': Buffer.byteLength(head) + bytes.length + Buffer.byteLength(tail),
  }, [head, bytes, tail]);
  assert.strictEqual(res.status, 200, res.body);
  return JSON.parse(res.body);
}

// Uploads the file under `name`: uploaded-chunks request, every chunk, then
// MakeResourceForUploadFile. Returns the resource and the phase times.
async function uploadToNode(n, s, name) {
  const size = fs.statSync(filePath).size;
  const count = Math.ceil(size / chunkSize);
  const fd = fs.openSync(filePath, 'r');
  const buf = Buffer.allocUnsafe(chunkSize);
  try {
    const start = nowMs();
    const q = params({token: s.token, name, fileSize: size, lastModified: 17, chunkSize});
    const first = await request(n.baseUrl + '/api/file/chunk/upload?' + q, 'GET', {});
    assert.deepStrictEqual(JSON.parse(first.body), {Error: '', Chunks: []});
    let last;
    for (let i = 0; i < count; i++) {
      const len = fs.readSync(fd, buf, 0, chunkSize, i * chunkSize);
      last = await postChunk(n, s.token, name, size, i, buf.subarray(0, len));
      assert.strictEqual(last.Error, '', 'chunk ' + i);
    }
    assert.strictEqual(last.IsAllChunksDone, true);
    const chunksDone = nowMs();
    const file = await n.ok('MakeResourceForUploadFile', [s.token, s.home, name, size, 17, chunkSize]);
    const end = nowMs();
    return {file, size, count, totalMs: end - start, chunksMs: chunksDone - start, makeMs: end - chunksDone};
  } finally {
    fs.closeSync(fd);
  }
}

// curl with --write-out; returns the fields asked for, split on blanks.
function curl(args, writeOut) {
  const out = child_process.execFileSync('curl', ['--noproxy', '*', '-sS', '--max-time', '600',
    '-w', writeOut, ...args], {encoding: 'utf8', maxBuffer: 1 << 20});
  return out.trim().split(/\s+/);
}

// Writes and removes a scratch file a little larger than the upload.
function primePageCache() {
  if (!primePages) return;
  const scratch = filePath + '.scratch';
  const blocks = Math.ceil(fs.statSync(filePath).size / (4 << 20)) + 16;
  child_process.execFileSync('dd', ['if=/dev/zero', 'of=' + scratch, 'bs=4M', 'count=' + blocks, 'status=none']);
  fs.rmSync(scratch);
}

// Writes the run number into the file's first bytes, so each run uploads
// new content (the node keeps content by digest and would keep one copy).
function markRun(run) {
  const fd = fs.openSync(filePath, 'r+');
  fs.writeSync(fd, Buffer.from(`run ${run} ${Date.now()}\n`.padEnd(32)), 0, 32, 0);
  fs.closeSync(fd);
}

async function uploadFigure(n, s) {
  console.log(`1. upload of ${fs.statSync(filePath).size} bytes in ${chunkSize >> 20} MiB chunks ` +
              `(${uploadRuns} runs each, median; ` +
              `page cache ${primePages ? 'primed' : 'not primed'} before each upload)`);
  const nodeRuns = [];
  const nginxRuns = [];
  let file;
  for (let run = 1; run <= uploadRuns; run++) {
    markRun(run);
    child_process.execFileSync('cat', [filePath], {stdio: ['ignore', 'ignore', 'inherit']});  // page cache
    primePageCache();
    console.log(`   run ${run} ${load()}`);
    const up = await uploadToNode(n, s, `big-${run}.bin`);
    file = up.file;
    nodeRuns.push(up);
    console.log(`   node  ${mb(up.size, up.totalMs).toFixed(0)} MB/s: ${up.count} chunks in ` +
                `${up.chunksMs.toFixed(0)} ms (${mb(up.size, up.chunksMs).toFixed(0)} MB/s), ` +
                `MakeResourceForUploadFile ${up.makeMs.toFixed(0)} ms`);
    primePageCache();
    const [speed, total, code] = curl(['-o', '/dev/null', '-T', filePath, `${nginxUrl}/dav/big-${run}.bin`],
        '%{speed_upload} %{time_total} %{http_code}');
    assert.ok(code === '201' || code === '204', 'nginx PUT answered ' + code);
    nginxRuns.push(Number(speed));
    console.log(`   nginx ${(Number(speed) / 1e6).toFixed(0)} MB/s: PUT in ${(Number(total) * 1000).toFixed(0)} ms`);
    fs.rmSync(path.join(nginxRoot, 'dav', `big-${run}.bin`), {force: true});
  }
  const nodeMB = median(nodeRuns.map((r) => mb(r.size, r.totalMs)));
  const nginxMB = median(nginxRuns) / 1e6;
  console.log(`   median: node ${nodeMB.toFixed(0)} MB/s, nginx ${nginxMB.toFixed(0)} MB/s, ` +
              `ratio ${(nodeMB / nginxMB).toFixed(2)}`);
  return file;
}

function downloadFigure(s, n, file) {
  console.log(`2. download (curl -o /dev/null, median of ${downloadRuns}) ${load()}`);
  const nodeUrl = n.baseUrl + '/api/file?' + params({t: s.token, d: '/', h: file.hash, n: 'big.bin'});
  fs.linkSync(filePath, path.join(nginxRoot, 'big.bin'));  // the same bytes as the last upload
  const nginxFile = nginxUrl + '/big.bin';
  const get = (url) => {
    const [speed, code, size] = curl(['-o', '/dev/null', url], '%{speed_download} %{http_code} %{size_download}');
    assert.strictEqual(code, '200', url);
    assert.strictEqual(Number(size), file.size, url);
    return Number(speed);
  };
  get(nodeUrl);  // warm-up reads
  get(nginxFile);
  const nodeRuns = [];
  const nginxRuns = [];
  for (let i = 0; i < downloadRuns; i++) {
    nodeRuns.push(get(nodeUrl));
    nginxRuns.push(get(nginxFile));
  }
  const show = (xs) => xs.map((x) => mib(x).toFixed(0)).join(' ');
  console.log(`   node  /api/file ${mib(median(nodeRuns)).toFixed(0)} MiB/s   runs: ${show(nodeRuns)}`);
  console.log(`   nginx static    ${mib(median(nginxRuns)).toFixed(0)} MiB/s   runs: ${show(nginxRuns)}`);
  console.log(`   ratio ${(median(nodeRuns) / median(nginxRuns)).toFixed(2)}`);
}

// Mkdir `count` times into `parent` over `client`; returns the elapsed ms of each call.
async function mkdirs(client, token, parent, prefix, count) {
  const times = [];
  for (let i = 0; i < count; i++) {
    const start = nowMs();
    const [dir, err] = await client.invoke('Mkdir', [token, parent, prefix + i]);
    assert.strictEqual(err, '', 'Mkdir: ' + err);
    assert.ok(dir && dir.key);
    times.push(nowMs() - start);
  }
  return times;
}

async function childCount(n, s, key) {
  const res = await n.ok('GetResourceByKey', [s.token, '', key]);
  return (res.subResources || []).length;
}

async function mkdirFigure(n, s) {
  console.log(`3. Mkdir over the hprose HTTP client ${load()}`);
  const flat = await n.ok('Mkdir', [s.token, s.home, 'thousand']);
  const start = nowMs();
  const times = await mkdirs(n.client, s.token, flat.key, 'child ', children);
  const ms = nowMs() - start;
  const rate = (xs) => (xs.length * 1000 / xs.reduce((a, b) => a + b, 0)).toFixed(0);
  console.log(`   sequential (1 client): ${(children * 1000 / ms).toFixed(0)} calls/s over ${children} calls; ` +
              `first 100 ${rate(times.slice(0, 100))}/s, last 100 ${rate(times.slice(-100))}/s; ` +
              `median ${median(times).toFixed(2)} ms`);
  assert.strictEqual(await childCount(n, s, flat.key), children);

  console.log(`   ${load()}`);
  const shared = await n.ok('Mkdir', [s.token, s.home, 'shared']);
  const perClient = Math.ceil(children / clients);
  const many = [...Array(clients).keys()].map(() => {
    const c = hprose.Client.create(n.baseUrl + '/api/wsrpc', []);
    c.timeout = 60000;
    return c;
  });
  const cstart = nowMs();
  const all = await Promise.all(many.map((c, j) => mkdirs(c, s.token, shared.key, `c${j} `, perClient)));
  const cms = nowMs() - cstart;
  const total = perClient * clients;
  const got = await childCount(n, s, shared.key);
  console.log(`   concurrent (${clients} clients, one parent): ${(total * 1000 / cms).toFixed(0)} calls/s ` +
              `over ${total} calls; median ${median(all.flat()).toFixed(2)} ms; ` +
              `children afterwards ${got}${got === total ? '' : ' (EXPECTED ' + total + ')'}`);
  return flat;
}

async function getFigure(n, s, flat) {
  console.log(`4. GetResourceByKey of a directory with ${children} children ${load()}`);
  await n.ok('GetResourceByKey', [s.token, '', flat.key]);  // warm-up
  const times = [];
  for (let i = 0; i < 10; i++) {
    const start = nowMs();
    const res = await n.ok('GetResourceByKey', [s.token, '', flat.key]);
    times.push(nowMs() - start);
    assert.strictEqual(res.subResources.length, children);
  }
  console.log(`   median ${median(times).toFixed(1)} ms, min ${Math.min(...times).toFixed(1)}, ` +
              `max ${Math.max(...times).toFixed(1)} (10 calls)`);
}

// Root, fanout-1 children, fanout below each, fanout below each of those:
// fanout^3 directories (1 + 9 + 90 + 900 = 1000 for 10).
async function makeNestedTree(n, s) {
  const root = await n.ok('Mkdir', [s.token, s.home, 'nested']);
  for (let a = 0; a < fanout - 1; a++) {
    const da = await n.ok('Mkdir', [s.token, root.key, 'a' + a]);
    for (let b = 0; b < fanout; b++) {
      const db = await n.ok('Mkdir', [s.token, da.key, 'b' + b]);
      for (let c = 0; c < fanout; c++) await n.ok('Mkdir', [s.token, db.key, 'c' + c]);
    }
  }
  return root;
}

async function pasteFigure(n, s, flat) {
  const nested = await makeNestedTree(n, s);
  const dst = await n.ok('Mkdir', [s.token, s.home, 'copies']);
  console.log(`5. PasteResources (isCopy true) ${load()}`);
  const f = fanout;
  for (const [what, tree, expectDirs] of [[`flat (1 dir + ${children} children)`, flat, children + 1],
    [`nested (1 + ${f - 1} + ${(f - 1) * f} + ${(f - 1) * f * f} dirs)`, nested, f * f * f]]) {
    const start = nowMs();
    const pasted = await n.ok('PasteResources', [s.token, true, s.home, dst.key, [tree.key]]);
    const ms = nowMs() - start;
    const [, dirs] = await n.ok('GetResourcesTotalSize', [s.token, [pasted[0].key]]);
    console.log(`   ${what}: ${ms.toFixed(0)} ms; the copy counts ${dirs} directories` +
                `${dirs === expectDirs ? '' : ' (EXPECTED ' + expectDirs + ')'}`);
  }
}

(async () => {
  try {
    const n = await h.startNode({name: 'resbench', conf});
    const user = await n.ok('AutoRegister', ['']);
    const [token] = await n.ok('Login', [user.key, user.password, '']);
    const s = {token, home: user.quickEntries[0].fullKey};
    console.log(`node ${process.env.VELMOR_BIN} (pid ${n.pid()}) on ${n.baseUrl}; nginx on ${nginxUrl}`);
    const file = await uploadFigure(n, s);
    downloadFigure(s, n, file);
    const flat = await mkdirFigure(n, s);
    await getFigure(n, s, flat);
    await pasteFigure(n, s, flat);
    console.log(`node RSS at the end ${(n.rssKiB() / 1024).toFixed(0)} MiB`);
    // Lines per level ("[I]", "[W]", ...), and the first line of each
    // source position that logged a warning or an error.
    const levels = {};
    const seen = new Map();
    for (const line of n.logText().split('\n')) {
      const m = /\[([A-Z])\]\[[^\]]*\]\[[^\]]*\] (\S+)/.exec(line);
      if (!m) continue;
      levels[m[1]] = (levels[m[1]] || 0) + 1;
      if ('EWFP'.includes(m[1]) && !seen.has(m[2])) seen.set(m[2], line.replace(/\x1b\[[0-9;]*m/g, ''));
    }
    console.log(`node log lines by level: ${JSON.stringify(levels)}`);
    for (const line of seen.values()) console.log('   ' + line.slice(0, 400));
  } finally {
    await h.stopAll();
  }
})().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
