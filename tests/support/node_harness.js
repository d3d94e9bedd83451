// Starts real node processes on loopback for end-to-end tests: each node in
// a temporary application folder with an explicit configuration made from
// conf/app.conf (loopback addresses, free ports, LAN discovery off, a
// shared token signing key and a shared network key), and talks to them
// with the hprose client.
//
// Usage:
//   const h = require('.../tests/support/node_harness');
//   const seed = await h.startNode({name: 'seed'});
//   const a = await h.startNode({name: 'a', seeds: [seed.pubsubAddr]});
//   const [user, err] = await a.call('AutoRegister', ['']);
//   const dir = await a.ok('Mkdir', [token, home, 'x']);  // fails on an error text
//   await a.stop(); await a.start();   // restart over the same folder
//   await a.stop(); a.setConf({NetworkKey: 'open'}); await a.start();
//   await h.stopAll();                 // in a finally block
// The binary comes from the environment variable VELMOR_BIN.
'use strict';
const assert = require('assert');
const child_process = require('child_process');
const fs = require('fs');
const http = require('http');
const net = require('net');
const os = require('os');
const path = require('path');
const crypto = require('crypto');
const hprose = require('hprose');

const repoRoot = path.resolve(__dirname, '..', '..');
const sharedTokenKey = 'test-shared-signing-key-0123456789';
// One private network per test run: every node gets this key unless the
// test gives it another one (opts.conf.NetworkKey).
const sharedNetworkKey = crypto.randomBytes(32).toString('hex');
const nodes = [];

// A port that was free a moment ago on 127.0.0.1.
function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const port = srv.address().port;
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `probe` (async, truthy when done) every `everyMs` until `boundMs`.
async function waitFor(what, probe, boundMs = 30000, everyMs = 50) {
  const end = Date.now() + boundMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(everyMs);
  }
  throw new Error('timed out waiting for ' + what + (last instanceof Error ? ': ' + last.message : ''));
}

// conf/app.conf with `values` set (existing keys replaced, others appended).
function makeConf(values) {
  let text = fs.readFileSync(path.join(repoRoot, 'conf', 'app.conf'), 'utf8');
  for (const [key, value] of Object.entries(values)) {
    const line = key + ' = ' + value;
    const re = new RegExp('^' + key + ' *=.*$', 'm');
    text = re.test(text) ? text.replace(re, line) : text + '\n' + line + '\n';
  }
  return text;
}

function httpGet(port, urlPath) {
  return new Promise((resolve, reject) => {
    const req = http.get({host: '127.0.0.1', port, path: urlPath, timeout: 2000}, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({status: res.statusCode, body}));
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', reject);
  });
}

class NodeProcess {
  constructor(opts, dir, conf, httpPort, pubsubPort) {
    this.name = opts.name || 'node';
    this.dir = dir;
    this.conf = conf;
    this.httpPort = httpPort;
    this.pubsubAddr = '127.0.0.1:' + pubsubPort;
    this.baseUrl = 'http://127.0.0.1:' + httpPort;
    this.proc = null;
    this.client = null;
  }

  // Starts the process and waits until it logs "ready.".
  async start() {
    const out = fs.openSync(path.join(this.dir, 'out.log'), 'a');
    const before = this.logText().length;
    this.proc = child_process.spawn('./velmor', ['-appconf', 'conf/app.conf'], {
      cwd: this.dir,
      env: Object.assign({}, process.env, {BROWSER: 'true'}),
      stdio: ['ignore', out, out],
    });
    fs.closeSync(out);
    const proc = this.proc;
    this.exited = new Promise((resolve) => proc.once('exit', (code, sig) => resolve({code, sig})));
    await waitFor(this.name + ' ready', async () => {
      if (proc.exitCode !== null) throw new Error(this.name + ' exited: ' + this.logText().slice(-2000));
      return / ready\. *\n/.test(this.logText().slice(before));
    }, 60000);
    this.client = hprose.Client.create(this.baseUrl + '/api/wsrpc', []);
    this.client.timeout = 60000;
  }

  // Changes configuration keys for the next start (call while stopped).
  setConf(values) {
    Object.assign(this.conf, values);
    fs.writeFileSync(path.join(this.dir, 'conf', 'app.conf'), makeConf(this.conf));
  }

  // Calls RPC method `name` over HTTP; resolves with its result.
  call(name, args = []) {
    return Promise.resolve(this.client.invoke(name, args));
  }

  // Calls a method whose last result is the error text and fails unless it
  // is empty; resolves with the other results (one value, or a list).
  async ok(name, args = []) {
    const result = await this.call(name, args);
    const list = Array.isArray(result) ? result : [result];
    const err = list[list.length - 1];
    assert.strictEqual(err, '', name + ' on ' + this.name + ' failed: ' + err);
    return list.length === 2 ? list[0] : list.slice(0, -1);
  }

  // A new hprose WebSocket client of this node (close it when done).
  wsClient() {
    const c = hprose.Client.create('ws://127.0.0.1:' + this.httpPort + '/api/wsrpc', []);
    c.timeout = 60000;
    return c;
  }

  get(urlPath) {
    return httpGet(this.httpPort, urlPath);
  }

  logText() {
    try {
      return fs.readFileSync(path.join(this.dir, 'out.log'), 'utf8');
    } catch (e) {
      return '';
    }
  }

  // Resident memory of the process in KiB (VmRSS).
  rssKiB() {
    const status = fs.readFileSync('/proc/' + this.pid() + '/status', 'utf8');
    return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
  }

  pid() {
    return this.proc ? this.proc.pid : 0;
  }

  // SIGTERM and wait for the exit (SIGKILL after 10 s); resolves with the code.
  async stop() {
    if (!this.proc || this.proc.exitCode !== null || this.proc.signalCode) return;
    this.proc.kill('SIGTERM');
    const timer = setTimeout(() => this.proc && this.proc.kill('SIGKILL'), 10000);
    const r = await this.exited;
    clearTimeout(timer);
    return r;
  }
}

// Starts a node. opts: name, seeds (list of "host:port"), conf (extra keys),
// prepare (async function of the app folder, run before the first start).
async function startNode(opts = {}) {
  const bin = process.env.VELMOR_BIN;
  assert(bin, 'VELMOR_BIN is not set');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmor-' + (opts.name || 'node') + '-'));
  fs.mkdirSync(path.join(dir, 'conf'));
  fs.copyFileSync(bin, path.join(dir, 'velmor'));
  fs.chmodSync(path.join(dir, 'velmor'), 0o755);
  const httpPort = await freePort();
  const pubsubPort = await freePort();
  const conf = Object.assign({
    RunMode: 'dev',
    HTTPAddr: '127.0.0.1',
    HTTPPort: httpPort,
    PubsubServerAddr: '127.0.0.1:' + pubsubPort,
    PubsubSeedPeers: (opts.seeds || []).join(';'),
    PubsubDiscoveryEnable: 'false',
    TrackerServerUDPPort: 0,
    TrackerServerTCPPort: 0,
    TokenSigningKey: sharedTokenKey,
    NetworkKey: sharedNetworkKey,
  }, opts.conf || {});
  const node = new NodeProcess(opts, dir, conf, httpPort, pubsubPort);
  node.setConf({});
  nodes.push(node);
  if (opts.prepare) await opts.prepare(dir);  // e.g. fill the store before the first start
  await node.start();
  return node;
}

// Stops every node started here and removes their folders (kept when
// KEEP_NODES is set, for a look after a failure).
async function stopAll() {
  await Promise.all(nodes.map((n) => n.stop().catch(() => {})));
  if (!process.env.KEEP_NODES) {
    for (const n of nodes) fs.rmSync(n.dir, {recursive: true, force: true});
  }
  nodes.length = 0;
}

// A tiny runner: named checks, each counted; exits non-zero on a failure.
function runner() {
  let failures = 0;
  return {
    async check(name, fn) {
      const start = Date.now();
      try {
        await fn();
        console.log('ok   ' + name + ' (' + (Date.now() - start) + ' ms)');
      } catch (e) {
        failures++;
        console.log('FAIL ' + name + ': ' + ((e && e.stack) || e));
      }
    },
    finish() {
      console.log(failures ? failures + ' check(s) failed' : 'all checks passed');
      process.exitCode = failures ? 1 : 0;
    },
    get failures() {
      return failures;
    },
  };
}

// Runs a test program: `body(t)` gets a runner for its checks; every node it
// started is stopped afterwards, and a failure or a throw sets a non-zero
// exit code.
function run(body) {
  const t = runner();
  (async () => {
    try {
      await body(t);
    } finally {
      await stopAll();
    }
    t.finish();
  })().catch((e) => {
    console.error(e);
    process.exitCode = 1;
  });
}

module.exports = {
  startNode, stopAll, waitFor, sleep, freePort, runner, run, sharedTokenKey, sharedNetworkKey,
};
