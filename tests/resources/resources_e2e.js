// End-to-end resource and file checks: the real hprose client and real
// HTTP (fetch) against one node process on loopback.
'use strict';
const assert = require('assert');
const crypto = require('crypto');
const path = require('path');
const h = require(path.join(__dirname, '..', 'support', 'node_harness'));

const sha1 = (buf) => crypto.createHash('sha1').update(buf).digest('hex');

const {signIn, uploadedChunks, postChunk, upload, download} =
    require(path.join(__dirname, '..', 'support', 'drive_client'));

async function children(n, s, key) {
  const [res, err] = await n.call('GetResourceByKey', [s.token, '', key]);
  assert.strictEqual(err, '');
  return res.subResources;
}

h.run(async (t) => {
  let n;
  n = await h.startNode({name: 'resources'});
  const me = await signIn(n);
  const other = await signIn(n);
  const data = crypto.randomBytes(100000);
  let file;

  await t.check('an upload out of order, listed and downloaded whole and by range', async () => {
    const first = await uploadedChunks(n, me.token, 'data.bin', data.length, 32768);
    assert.deepStrictEqual(first, {Error: '', Chunks: []});
    const bad = await postChunk(n, me.token, 'data.bin', data.length, 32768, 4, Buffer.alloc(1));
    assert.deepStrictEqual(bad, {Error: 'invalid chunk index:4', IsAllChunksDone: false});
    file = await upload(n, me, me.home, 'data.bin', data, 32768, [3, 1, 0, 2]);
    assert.strictEqual(file.hash, sha1(data));
    const listed = (await children(n, me, me.home)).find((r) => r.key === file.key);
    assert.strictEqual(listed.size, data.length);
    const whole = await download(n, me.token, file.hash);
    assert.strictEqual(whole.status, 200);
    assert.ok(Buffer.from(await whole.arrayBuffer()).equals(data));
    const part = await download(n, me.token, file.hash, {Range: 'bytes=0-9'});
    assert.strictEqual(part.status, 206);
    assert.ok(Buffer.from(await part.arrayBuffer()).equals(data.subarray(0, 10)));
  });

  await t.check('Mkdir default names up to (3) and a clash with a file', async () => {
    for (let i = 0; i < 2; i++) assert.strictEqual((await n.call('Mkdir', [me.token, me.home, '']))[1], '');
    const [dir, err] = await n.call('Mkdir', [me.token, me.home, '']);
    assert.strictEqual(err, '');
    assert.strictEqual(dir.name, '新建文件夹(3)');
    const [, clash] = await n.call('Mkdir', [me.token, me.home, 'data.bin']);
    assert.match(clash, /---errors\[Invalid dir name:\]:data\.bin already exist/);
  });

  await t.check('MkdirAll a/b/c with a existing, and "/"', async () => {
    const [a] = await n.call('Mkdir', [me.token, me.folders[0], 'a']);
    const [keys, first, firstNew, err] = await n.call('MkdirAll', [me.token, me.folders[0], 'a/b/c']);
    assert.strictEqual(err, '');
    assert.strictEqual(keys.split('/').length, 3);
    assert.strictEqual(first.key, a.key);
    assert.strictEqual(firstNew, false);
    const [, , , slash] = await n.call('MkdirAll', [me.token, me.folders[0], '/']);
    assert.match(slash, /no sub part/);
  });

  await t.check('a move into the same directory, a cycle, a copy with a trashed file', async () => {
    const [d] = await n.call('Mkdir', [me.token, me.home, 'd']);
    const [inner] = await n.call('Mkdir', [me.token, d.key, 'inner']);
    const f = await upload(n, me, me.home + '/' + d.key, 'f.txt', Buffer.from('gone'), 4);
    const g = await upload(n, me, me.home + '/' + d.key, 'g.txt', Buffer.from('kept'), 4);
    const [same, serr] = await n.call('PasteResources', [me.token, false, d.key, d.key, [g.key]]);
    assert.strictEqual(serr, '');
    assert.strictEqual(same[0].name, 'g.txt(2)');
    const [, cyc] = await n.call('PasteResources', [me.token, false, me.home, inner.key, [d.key]]);
    assert.match(cyc, /into itself or below it/);
    assert.strictEqual(await n.call('DeleteResources', [me.token, me.home + '/' + d.key, [f.key]]), '');
    const [copies, cerr] = await n.call('PasteResources', [me.token, true, me.home, me.folders[1], [d.key]]);
    assert.strictEqual(cerr, '');
    const names = (await children(n, me, copies[0].key)).map((r) => r.name).sort();
    assert.deepStrictEqual(names, ['g.txt', 'inner']);  // live children; f.txt copied as trashed
  });

  await t.check('GetResourcesTotalSize with a bad token answers zeros and the token error', async () => {
    const [size, dirs, files, err] = await n.call('GetResourcesTotalSize', ['not a token', [me.home]]);
    assert.deepStrictEqual([size, dirs, files], [0, 0, 0]);
    assert.match(err, /^flow has 1 errors\n---errors\[parse token\]:/);
  });

  await t.check('a copy pastes a key listed many times once', async () => {
    const [keys] = await n.call('MkdirAll', [me.token, me.folders[2], 'once/inner']);
    const [top, inner] = keys.split('/');
    const [dst] = await n.call('Mkdir', [me.token, me.folders[2], 'dst']);
    const [pasted, err] = await n.call('PasteResources',
        [me.token, true, me.folders[2], dst.key, [top, top, inner, top]]);
    assert.strictEqual(err, '');
    assert.deepStrictEqual(pasted.map((r) => r.name), ['once']);
    const [size, dirs, files, serr] = await n.call('GetResourcesTotalSize', [me.token, [dst.key]]);
    assert.strictEqual(serr, '');
    assert.deepStrictEqual([size, dirs, files], [0, 3, 0]);
  });

  await t.check('a move that would pass the depth limit is refused', async () => {
    // Three chains of 64 below a default folder (level 2) end at level 194.
    const path = Array(64).fill('l').join('/');
    let bottom = me.folders[3];
    for (let i = 0; i < 3; i++) {
      const [keys, , , err] = await n.call('MkdirAll', [me.token, bottom, path]);
      assert.strictEqual(err, '');
      bottom = keys.split('/').pop();
    }
    const [tall, , , terr] = await n.call('MkdirAll', [me.token, me.folders[3], 'x/' + path.slice(2)]);
    assert.strictEqual(terr, '');
    const top = tall.split('/')[0];
    for (const isCopy of [false, true]) {
      const [, err] = await n.call('PasteResources', [me.token, isCopy, me.folders[3], bottom, [top]]);
      assert.match(err, /the folder tree would be deeper than 256 levels/);
    }
    const [, , , deeper] = await n.call('MkdirAll', [me.token, bottom, path]);
    assert.match(deeper, /at most 256 levels deep/);
  });

  await t.check('rename on the third quick entry, delete of a key that is not a live child', async () => {
    const [quick, last, err] = await n.call('RenameResource', [me.token, me.home, me.folders[1], 'Pictures']);
    assert.strictEqual(err, '');
    assert.strictEqual(quick, '/Pictures');
    assert.strictEqual(last, '');
    assert.strictEqual(await n.call('DeleteResources', [me.token, me.home, [me.folders[0] + 'x']]), '');
  });

  await t.check('making a file before all chunks are in', async () => {
    await postChunk(n, me.token, 'half.bin', 8, 4, 0, Buffer.from('abcd'));
    const [res, err] = await n.call('MakeResourceForUploadFile', [me.token, me.home, 'half.bin', 8, 17, 4]);
    assert.strictEqual(res, null);
    assert.match(err, /not all chunks are uploaded for calc hash/);
    assert.deepStrictEqual((await uploadedChunks(n, me.token, 'half.bin', 8, 4)).Chunks, []);
  });

  await t.check("another user's resource is refused in every flow", async () => {
    const refused = /doesn't belong to user:/;
    const calls = [
      ['Mkdir', [other.token, me.home, 'x']],
      ['MkdirAll', [other.token, me.home, 'x/y']],
      ['GetResourceByKey', [other.token, '', me.home]],
      ['GetResourcesTotalSize', [other.token, [me.home]]],
      ['PasteResources', [other.token, true, me.home, other.home, [file.key]]],
      ['PasteResources', [other.token, false, other.home, me.home, [other.folders[0]]]],
      ['RenameResource', [other.token, me.home, file.key, 'mine']],
      ['DeleteResources', [other.token, me.home, [file.key]]],
    ];
    for (const [name, args] of calls) {
      const r = await n.call(name, args);
      const err = Array.isArray(r) ? r[r.length - 1] : r;
      assert.match(err, refused, name);
    }
    const body = await (await download(n, other.token, file.hash)).json();
    assert.match(body.Error, /can't find the file/);
  });

  await t.check('two users with the same content: one deletes, the other still downloads', async () => {
    const same = Buffer.from('shared content');
    const mine = await upload(n, me, me.home, 'same.txt', same, 8);
    await upload(n, other, other.home, 'same.txt', same, 8);
    assert.strictEqual(await n.call('DeleteResources', [me.token, me.home, [mine.key]]), '');
    const res = await download(n, other.token, mine.hash);
    assert.ok(Buffer.from(await res.arrayBuffer()).equals(same));
  });

  await t.check('an upload resumed after the node restarts', async () => {
    const big = crypto.randomBytes(10);
    await postChunk(n, me.token, 'resume.bin', 10, 4, 1, big.subarray(4, 8));
    await n.stop();
    await n.start();
    const after = await uploadedChunks(n, me.token, 'resume.bin', 10, 4);
    assert.deepStrictEqual(after.Chunks, [1]);
    await postChunk(n, me.token, 'resume.bin', 10, 4, 0, big.subarray(0, 4));
    await postChunk(n, me.token, 'resume.bin', 10, 4, 2, big.subarray(8));
    const [f, err] = await n.call('MakeResourceForUploadFile', [me.token, me.home, 'resume.bin', 10, 17, 4]);
    assert.strictEqual(err, '');
    assert.strictEqual(f.hash, sha1(big));
  });
});
