// Network membership between real node processes on loopback: a seed S and
// nodes A and B share one network key; D holds another key, O runs the open
// network, and X was a member (it holds A's user) until it restarted with a
// key of its own. Every node is seeded at S. The members converge; the
// others receive nothing, read nothing and change nothing.
//
// A failed user lookup waits ~31 s before it gives up, so the negative
// checks run side by side and their waits double as the window in which a
// leaked change would have arrived.
'use strict';
const assert = require('assert');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const h = require('../support/node_harness');

const BOUND = 60000;  // generous: a lookup alone may wait up to ~31 s
const NOT_FOUND = /can not find user/;
const REFUSED_LINK = 'is not a member of this network';

const newNetworkKey = () => crypto.randomBytes(32).toString('hex');

// The user as `node` serves it to the token's holder.
async function userOn(node, token) {
  const [, user, err] = await node.call('GetUserByToken', [token, '']);
  if (err) throw new Error('GetUserByToken on ' + node.name + ': ' + err);
  return user;
}

// Asserts that `node` does not know user `user` (a Login finds nothing).
async function assertNoUser(node, user) {
  const [token, , err] = await node.call('Login', [user.key, user.password, '']);
  assert.strictEqual(token, '', node.name + ' gave a token');
  assert.match(err, NOT_FOUND, 'Login on ' + node.name);
}

function appLog(node) {
  try {
    return fs.readFileSync(path.join(node.dir, 'var', 'log', 'app.log'), 'utf8');
  } catch (e) {
    return '';
  }
}

h.run(async (r) => {
  const conf = {PasswordKDFIterations: 1000};
  const seed = await h.startNode({name: 'seed', conf});
  const seeds = [seed.pubsubAddr];
  const [a, b, d, o, x] = await Promise.all([
    h.startNode({name: 'a', seeds, conf}),
    h.startNode({name: 'b', seeds, conf}),
    h.startNode({name: 'd', seeds, conf: Object.assign({NetworkKey: newNetworkKey()}, conf)}),
    h.startNode({name: 'o', seeds, conf: Object.assign({NetworkKey: 'open'}, conf)}),
    h.startNode({name: 'x', seeds, conf}),
  ]);
  const outsiders = [d, o];

  const user = await a.ok('AutoRegister', ['']);
  const home = user.quickEntries[0].fullKey;
  const tokenA = (await a.ok('Login', [user.key, user.password, '']))[0];
  let tokenB, tokenX;

  await r.check('members converge: the user logs in on B and a change on A reaches B', async () => {
    const [token, users, err] = await b.call('Login', [user.key, user.password, '']);
    assert.strictEqual(err, '');
    assert.strictEqual(users[0].key, user.key);
    tokenB = token;
    await a.ok('MutateUser', [tokenA, JSON.stringify({Name: 'name from A'})]);
    await h.waitFor('B has the name', async () => (await userOn(b, tokenB)).name === 'name from A', BOUND);
  });

  await r.check('X holds the user while a member, then leaves with a key of its own', async () => {
    tokenX = (await x.ok('Login', [user.key, user.password, '']))[0];
    assert.strictEqual((await userOn(x, tokenX)).name, 'name from A');
    await x.stop();
    x.setConf({NetworkKey: newNetworkKey()});
    await x.start();
    assert.strictEqual((await userOn(x, tokenX)).name, 'name from A', 'X kept its copy');
  });

  // X changes its copy of the user (locally, which it may); A then makes a
  // change of its own. Neither may cross the membership boundary.
  const forgedPassword = 'forged-password';
  await r.check('X changes its copy of the user locally', async () => {
    await x.ok('MutateUser', [tokenX, JSON.stringify({Name: 'forged by X'})]);
    assert.strictEqual(await x.call('ResetPassword', [user.key, user.password, forgedPassword]), '');
    await a.ok('MutateUser', [tokenA, JSON.stringify({Desc: 'desc after X left'})]);
  });

  // A's token verifies on every node (shared signing key): only the user's
  // data decides.
  await Promise.all([
    ...outsiders.map((n) => r.check(n.name + " cannot read A's user or reset its password", async () => {
      await Promise.all([
        assertNoUser(n, user),
        n.call('GetResourceByKey', [tokenA, '', home]).then(([res, err]) =>
          assert.notStrictEqual(err, '', 'home of A read on ' + n.name + ': ' + JSON.stringify(res))),
        n.call('ResetPassword', [user.key, user.password, forgedPassword]).then((err) =>
          assert.notStrictEqual(err, '', 'ResetPassword on ' + n.name)),
      ]);
    })),
    r.check("A's change after X left reaches B", async () => {
      await h.waitFor('B has the desc', async () => (await userOn(b, tokenB)).desc === 'desc after X left', BOUND);
    }),
  ]);

  // Each outsider now writes under A's token (a node may keep a record of
  // its own for it) and registers a user; A and B look for that user for
  // ~31 s, the window in which any of these changes would have arrived.
  await Promise.all(outsiders.map((n) => r.check(
      'a change or a user made on ' + n.name + ' never reaches A or B', async () => {
        await n.call('MutateUser', [tokenA, JSON.stringify({Name: 'forged by ' + n.name})]);
        const u = await n.ok('AutoRegister', ['']);
        await Promise.all([assertNoUser(a, u), assertNoUser(b, u)]);
      })));

  await r.check("A's change after X left never reaches X", async () => {
    const u = await userOn(x, tokenX);
    assert.strictEqual(u.name, 'forged by X');
    assert.notStrictEqual(u.desc, 'desc after X left');
  });

  await r.check("no outsider's change reaches A or B", async () => {
    for (const [node, token] of [[a, tokenA], [b, tokenB]]) {
      const u = await userOn(node, token);
      assert.strictEqual(u.name, 'name from A', 'name on ' + node.name);
      assert.strictEqual(u.desc, 'desc after X left', 'desc on ' + node.name);
    }
    // The owner's password still works; the forged one never does.
    await a.ok('Login', [user.key, user.password, '']);
    assert.match((await a.call('Login', [user.key, forgedPassword, '']))[2], /Password mismatch/);
  });

  await r.check('each refused link is logged at most once per peer address', async () => {
    const all = [seed, a, b, d, o, x];
    const lines = all.map((n) => appLog(n).split('\n').filter((l) => l.includes(REFUSED_LINK)));
    all.forEach((n, i) => {
      const seen = new Map();
      for (const line of lines[i]) {
        const addr = /(\[[0-9a-f:.]+\]|\d+\.\d+\.\d+\.\d+):\d+/.exec(line);
        assert(addr, n.name + ' logged a refusal without an address: ' + line);
        const count = (seen.get(addr[0]) || 0) + 1;
        assert(count <= 1, n.name + ' logged the refusal of ' + addr[0] + ' ' + count + ' times:\n' +
               lines[i].join('\n'));
        seen.set(addr[0], count);
      }
    });
    // Every outsider knows why it cannot join the seed: its key differs, or
    // it has none.
    for (const n of [d, o, x]) {
      assert(lines[all.indexOf(n)].some((l) => l.includes(seed.pubsubAddr)),
             n.name + ' did not log why it could not join ' + seed.pubsubAddr);
    }
    // The seed, which only accepts, learns no address; it logs each reason
    // of a failed handshake once.
    const handshakes = appLog(seed).split('\n').filter((l) => l.includes('TLS handshake with this node failed'));
    assert(handshakes.length >= 1, 'the seed did not log the refused handshakes');
    assert.strictEqual(new Set(handshakes.map((l) => /error:(.*)/.exec(l)[1])).size, handshakes.length,
                       'the seed logged one reason twice:\n' + handshakes.join('\n'));
  });
});
