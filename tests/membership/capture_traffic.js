// Overlay traffic of a user's records for netns_capture_test.sh: starts a
// seed and a node with network key KEY (64 hex digits, or open), registers
// a user on the node, sets a known password and a distinctive name, lets
// the seed fetch the user, changes the name again and waits until the seed
// has the change. Prints what the capture must (not) show, one
// "field=value" a line: the names, the user key, the password and the
// HTTP ports of the nodes (whose RPC traffic carries these fields on
// purpose and is left out of the search).
//
//   node capture_traffic.js KEY
//   node capture_traffic.js prepare   (exits at once: installs the packages)
'use strict';
const assert = require('assert');
const crypto = require('crypto');
const h = require('../support/node_harness');

const key = process.argv[2];
if (key === 'prepare') process.exit(0);
assert(key, 'usage: capture_traffic.js KEY');

h.run(async (r) => {
  const tag = crypto.randomBytes(6).toString('hex');
  const firstName = 'CanaryFirst' + tag;
  const secondName = 'CanarySecond' + tag;
  const password = 'KnownPass' + tag;
  const conf = {NetworkKey: key, PasswordKDFIterations: 1000};
  const seed = await h.startNode({name: 'seed', conf});
  const node = await h.startNode({name: 'node', seeds: [seed.pubsubAddr], conf});

  await r.check('a user replicates from the node to the seed', async () => {
    const user = await node.ok('AutoRegister', ['']);
    assert.strictEqual(await node.call('ResetPassword', [user.key, user.password, password]), '');
    const [token] = await node.ok('Login', [user.key, password, '']);
    await node.ok('MutateUser', [token, JSON.stringify({Name: firstName})]);
    const [, users] = await seed.ok('Login', [user.key, password, '']);
    assert.strictEqual(users[0].name, firstName);
    await node.ok('MutateUser', [token, JSON.stringify({Name: secondName})]);
    await h.waitFor('the seed has the new name', async () => {
      const [, u, err] = await seed.call('GetUserByToken', [token, '']);
      return err === '' && u.name === secondName;
    }, 60000);
    console.log('first_name=' + firstName);
    console.log('second_name=' + secondName);
    console.log('user_key=' + user.key);
    console.log('password=' + password);
    console.log('http_ports=' + seed.httpPort + ' ' + node.httpPort);
  });
});
