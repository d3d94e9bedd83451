// Many downloads of a large file whose clients reset the connection in the
// middle of the body: the node must keep running and serving (a write to a
// reset socket must never end the process).
'use strict';
const assert = require('assert');
const crypto = require('crypto');
const net = require('net');
const path = require('path');
const h = require(path.join(__dirname, '..', 'support', 'node_harness'));
const drive = require(path.join(__dirname, '..', 'support', 'drive_client'));

const CLIENTS = 100;
const ROUNDS = 3;

// Opens a download, waits for the first body bytes, stops reading (so the
// node's sends block on a full socket buffer) and answers the socket.
function stalledDownload(port, urlPath) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1', () => {
      sock.write('GET ' + urlPath + ' HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
    });
    let got = 0;
    sock.on('data', (d) => {
      got += d.length;
      if (got > 65536) {
        sock.pause();
        resolve(sock);
      }
    });
    sock.on('error', reject);
    sock.setTimeout(30000, () => reject(new Error('no body within 30 s')));
  });
}

h.run(async (t) => {
  const n = await h.startNode({name: 'reset'});
  const me = await drive.signIn(n);
  const data = crypto.randomBytes(16 << 20);
  const file = await drive.upload(n, me, me.home, 'big.bin', data, 1 << 20);
  const urlPath = drive.downloadPath(me.token, file.hash);

  await t.check('clients resetting mid-body leave the node running', async () => {
    for (let round = 0; round < ROUNDS; round++) {
      const socks = await Promise.all(
          [...Array(CLIENTS)].map(() => stalledDownload(n.httpPort, urlPath)));
      for (const s of socks) s.resetAndDestroy();
      // The node notices the resets on its next sends; it must still answer.
      const life = await h.waitFor('life after resets', async () => {
        assert.strictEqual(n.proc.exitCode, null, 'node exited: ' + n.logText().slice(-1000));
        assert.strictEqual(n.proc.signalCode, null, 'node killed by ' + n.proc.signalCode);
        const r = await n.get('/api/life');
        return r.status === 200 && r;
      });
      assert.strictEqual(life.status, 200);
    }
    const whole = Buffer.from(await (await drive.download(n, me.token, file.hash)).arrayBuffer());
    assert(whole.equals(data), 'a later download is whole');
    assert.strictEqual(n.proc.exitCode, null, 'node exited: ' + n.logText().slice(-1000));
  });
});
