// Calls the RPC endpoint with the hprose 2.0.51 client over WebSocket and
// over HTTP and checks every answer. Usage: node interop.js PORT
'use strict';
const assert = require('assert');
const hprose = require('hprose');

const port = process.argv[2];
let failures = 0, passes = 0;

async function check(name, fn) {
  try {
    await fn();
    passes++;
    console.log('ok   ' + name);
  } catch (e) {
    failures++;
    console.log('FAIL ' + name + ': ' + (e && e.stack || e));
  }
}

function call(client, name, args) {
  return Promise.resolve(client.invoke(name, args));
}

async function suite(label, uri) {
  const client = hprose.Client.create(uri, []);
  client.timeout = 10000;

  await check(label + ' IsOfficialPeer answers [false, ""]', async () => {
    assert.deepStrictEqual(await call(client, 'IsOfficialPeer', []), [false, '']);
  });

  const values = [
    ['empty string', ''],
    ['ascii string', 'hello'],
    ['non-BMP string', 'a😀b𝄞c张三'],
    ['small int', 7],
    ['negative int', -123456],
    ['large int', 2147483647],
    ['double', 3.25],
    ['true', true],
    ['false', false],
    ['null', null],
    ['nested list', [1, 'two', [3.5, null, ['deep']]]],
  ];
  for (const [what, v] of values) {
    await check(label + ' Echo ' + what, async () => {
      assert.deepStrictEqual(await call(client, 'Echo', [v]), v);
    });
  }
  await check(label + ' Echo map', async () => {
    const m = {name: 'Tommy', age: 24, list: [1, 2]};
    assert.deepStrictEqual(await call(client, 'Echo', [m]), m);
  });
  await check(label + ' Echo 64-bit integer (as text, lossless)', async () => {
    const r = await call(client, 'Echo', [hprose.BigInt ? hprose.BigInt('9007199254740993') : '9007199254740993']);
    assert.strictEqual(String(r), '9007199254740993');
  });
  await check(label + ' Echo date', async () => {
    const d = new Date(Date.UTC(2024, 0, 2, 3, 4, 5, 6));
    const r = await call(client, 'Echo', [d]);
    assert.ok(r instanceof Date, 'answer is a Date');
    assert.strictEqual(r.getTime(), d.getTime());
  });
  await check(label + ' Pair returns several results as one list', async () => {
    assert.deepStrictEqual(await call(client, 'Pair', ['ab', 21]), ['abab', 42, '']);
  });
  await check(label + ' EchoUser round-trips an object of class User', async () => {
    hprose.ClassManager.register(function User() {}, 'User');
    const User = hprose.ClassManager.getClass('User');
    const u = new User();
    u.key = 'k1'; u.name = 'Ann'; u.size = 41; u.level = 2;
    u.birthDate = new Date(Date.UTC(2000, 1, 29)); u.tags = ['x', 'y'];
    const r = await call(client, 'EchoUser', [u]);
    assert.strictEqual(r.constructor.name, 'User');
    assert.strictEqual(r.name, 'Ann!');
    assert.strictEqual(r.size, 42);
    assert.strictEqual(r.level, 2);
    assert.strictEqual(r.birthDate.getTime(), u.birthDate.getTime());
    assert.deepStrictEqual(r.tags, ['x', 'y']);
  });
  await check(label + ' batch of calls', async () => {
    client.batch.begin();
    const a = call(client, 'Echo', ['one']);
    const b = call(client, 'IsOfficialPeer', []);
    const c = call(client, 'Pair', ['x', 1]);
    client.batch.end();
    assert.deepStrictEqual(await Promise.all([a, b, c]), ['one', [false, ''], ['xx', 2, '']]);
  });
  await check(label + ' unknown method is an error', async () => {
    await assert.rejects(call(client, 'NoSuchMethod', []), /Can't find this method/);
  });
  client.close && client.close();
}

async function pushSuite(uri) {
  const client = hprose.Client.create(uri, []);
  client.timeout = 10000;
  await check('ws subscription to "tip" receives a pushed message', async () => {
    const got = new Promise((resolve) => client.subscribe('tip', resolve));
    const id = await client.id;
    // Wait until the first poll is registered on the server, then push.
    let delivered = 0;
    for (let i = 0; i < 50 && delivered === 0; i++) {
      delivered = await call(client, 'PushTip', [id, 'hello subscriber']);
      if (!delivered) await new Promise((r) => setTimeout(r, 100));
    }
    assert.strictEqual(delivered, 1);
    assert.strictEqual(await got, 'hello subscriber');
    client.unsubscribe('tip');
  });
  client.close && client.close();
}

(async () => {
  await suite('ws', 'ws://127.0.0.1:' + port + '/api/wsrpc');
  await suite('http', 'http://127.0.0.1:' + port + '/api/wsrpc');
  await pushSuite('ws://127.0.0.1:' + port + '/api/wsrpc');
  console.log(passes + ' passed, ' + failures + ' failed');
  process.exit(failures ? 1 : 0);
})();
