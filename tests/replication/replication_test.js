// Metadata replication between real node processes on loopback: a seed and
// two nodes that use it, with one shared token signing key. Every
// convergence is awaited by polling with a generous bound.
'use strict';
const assert = require('assert');
const h = require('../support/node_harness');

const BOUND = 60000;  // generous: a lookup alone may wait up to ~31 s

// The user as `node` serves it to the token's holder.
async function userOn(node, token) {
  const [, user, err] = await node.call('GetUserByToken', [token, '']);
  if (err) throw new Error('GetUserByToken on ' + node.name + ': ' + err);
  return user;
}

// The live children names of resource `key` on `node` (null when unknown).
async function childNames(node, token, key) {
  const [res, err] = await node.call('GetResourceByKey', [token, '', key]);
  if (err) return null;
  return (res.subResources || []).map((r) => r.name).sort();
}

h.run(async (r) => {
  const seed = await h.startNode({name: 'seed'});
  const a = await h.startNode({name: 'a', seeds: [seed.pubsubAddr]});
  const b = await h.startNode({name: 'b', seeds: [seed.pubsubAddr]});

  const user = await a.ok('AutoRegister', ['']);
  const home = user.quickEntries[0].fullKey;
  const tokenA = (await a.ok('Login', [user.key, user.password, '']))[0];
  let tokenB;

  await r.check('a user stored on A reaches B when B is asked for it', async () => {
    const [token, users, err] = await b.call('Login', [user.key, user.password, '']);
    assert.strictEqual(err, '');
    assert.strictEqual(users[0].key, user.key);
    assert.strictEqual(users[0].password, '', 'no password digest reaches a browser');
    tokenB = token;
  });

  await r.check('A changes Name while B changes Desc: both converge to both', async () => {
    await Promise.all([
      a.ok('MutateUser', [tokenA, JSON.stringify({Name: 'name from A'})]),
      b.ok('MutateUser', [tokenB, JSON.stringify({Desc: 'desc from B'})]),
    ]);
    for (const [node, token] of [[a, tokenA], [b, tokenB]]) {
      await h.waitFor(node.name + ' converged', async () => {
        const u = await userOn(node, token);
        return u.name === 'name from A' && u.desc === 'desc from B';
      }, BOUND);
    }
  });

  await r.check("a directory's children made on A appear on B", async () => {
    const dir = await a.ok('Mkdir', [tokenA, home, 'shared']);
    await a.ok('Mkdir', [tokenA, dir.key, 'c1']);
    await a.ok('Mkdir', [tokenA, dir.key, 'c2']);
    await h.waitFor('children on B', async () => {
      const names = await childNames(b, tokenB, dir.key);
      return names && names.join(',') === 'c1,c2';
    }, BOUND);
  });

  await r.check('a resource trashed on B ends trashed on A although A renamed it later', async () => {
    const dir = await a.ok('Mkdir', [tokenA, home, 'doomed']);
    await h.waitFor('doomed on B', async () => (await childNames(b, tokenB, home) || []).includes('doomed'), BOUND);
    await b.ok('DeleteResources', [tokenB, home, [dir.key]]);
    // A's rename carries a newer LMT than B's deletion for the name.
    await a.call('RenameResource', [tokenA, home, dir.key, 'renamed on A']);
    for (const [node, token] of [[a, tokenA], [b, tokenB]]) {
      await h.waitFor('trash wins on ' + node.name, async () => {
        const names = await childNames(node, token, home);
        return names && !names.includes('doomed') && !names.includes('renamed on A');
      }, BOUND);
    }
  });

  await r.check('a node that was down catches up when the user is read', async () => {
    await b.stop();
    await a.ok('MutateUser', [tokenA, JSON.stringify({Name: 'changed while B was down'})]);
    await b.start();
    await h.waitFor('B caught up', async () =>
      (await userOn(b, tokenB)).name === 'changed while B was down', BOUND);
  });
});
