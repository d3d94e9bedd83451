// Two node processes and a seed: a user registered on A logs in on B, which
// finds it by announcing the question and waiting for A's answer.
'use strict';
const assert = require('assert');
const path = require('path');
const h = require(path.join(__dirname, '..', 'support', 'node_harness'));

h.run(async (t) => {
  const conf = {PasswordKDFIterations: 1000};
  const seed = await h.startNode({name: 'seed', conf});
  const a = await h.startNode({name: 'a', seeds: [seed.pubsubAddr], conf});
  const b = await h.startNode({name: 'b', seeds: [seed.pubsubAddr], conf});

  let user, tokenA;
  await t.check('register on A', async () => {
    const [u, err] = await a.call('AutoRegister', ['']);
    assert.strictEqual(err, '');
    user = u;
    [tokenA] = await a.call('Login', [u.key, u.password, '']);
    assert.notStrictEqual(tokenA, '');
  });

  await t.check('the user logs in on B', async () => {
    const start = Date.now();
    const [token, users, err] = await b.call('Login', [user.key, user.password, '']);
    assert.strictEqual(err, '', err);
    assert.strictEqual(users[0].key, user.key);
    assert.strictEqual(users[0].quickEntries.length, 5);
    assert.notStrictEqual(token, '');
    console.log('     B found the user after ' + (Date.now() - start) + ' ms');
  });

  await t.check("A's token works on B (shared signing key)", async () => {
    const [fresh, u, err] = await b.call('GetUserByToken', [tokenA, '']);
    assert.strictEqual(err, '');
    assert.strictEqual(u.key, user.key);
    assert.notStrictEqual(fresh, '');
  });

  await t.check('a password changed on B verifies on A', async () => {
    assert.strictEqual(await b.call('ResetPassword', [user.key, user.password, 'from-b']), '');
    // Few tries: each wrong password counts towards A's guessing pause.
    let err;
    for (const waitMs of [1000, 3000, 6000, 10000]) {
      await h.sleep(waitMs);
      err = (await a.call('Login', [user.key, 'from-b', '']))[2];
      if (err === '') break;
    }
    assert.strictEqual(err, '');
    assert.match((await a.call('Login', [user.key, user.password, '']))[2], /Password mismatch/);
  });
});
