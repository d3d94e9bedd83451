// Drive calls shared by the end-to-end tests: sign-in, chunked upload and
// download over real HTTP against a node of node_harness.js.
'use strict';
const assert = require('assert');

// Registers a user (AutoRegister) and signs it in; answers its token, home
// and the keys of its other quick-entry folders.
async function signIn(n) {
  const [user, err] = await n.call('AutoRegister', ['push']);
  assert.strictEqual(err, '');
  const [token, , lerr] = await n.call('Login', [user.key, user.password, '']);
  assert.strictEqual(lerr, '');
  const home = user.quickEntries[0].fullKey;
  const folders = user.quickEntries.slice(1).map((e) => e.fullKey.split('/').pop());
  return {user, token, home, folders};
}

// `obj` as a URL query string.
function params(obj) {
  return new URLSearchParams(Object.entries(obj).map(([k, v]) => [k, String(v)])).toString();
}

// Asks which chunks of an upload the node holds (opens the upload).
async function uploadedChunks(n, token, name, size, chunkSize) {
  const q = params({token, name, fileSize: size, lastModified: 17, chunkSize});
  const res = await fetch(n.baseUrl + '/api/file/chunk/upload?' + q);
  return res.json();
}

// Posts one chunk as the browser does (multipart form).
async function postChunk(n, token, name, size, chunkSize, index, bytes) {
  const form = new FormData();
  for (const [k, v] of Object.entries({token, dstDir: '', name, lastModified: 17, fileSize: size,
    chunkSize, chunkIndex: index})) {
    form.append(k, String(v));
  }
  form.append('file', new Blob([bytes]), 'blob');
  const res = await fetch(n.baseUrl + '/api/file/chunk/upload', {method: 'POST', body: form});
  return res.json();
}

// Uploads `data` in chunks in the given order and makes the file resource.
async function upload(n, s, dirFullKey, name, data, chunkSize, order) {
  const count = Math.ceil(data.length / chunkSize);
  await uploadedChunks(n, s.token, name, data.length, chunkSize);
  for (const i of order || [...Array(count).keys()]) {
    const r = await postChunk(n, s.token, name, data.length, chunkSize, i,
        data.subarray(i * chunkSize, (i + 1) * chunkSize));
    assert.strictEqual(r.Error, '');
  }
  const [file, err] = await n.call('MakeResourceForUploadFile',
      [s.token, dirFullKey, name, data.length, 17, chunkSize]);
  assert.strictEqual(err, '');
  return file;
}

// The download route's path for content `hash`.
function downloadPath(token, hash) {
  return '/api/file?' + params({t: token, d: '/', h: hash, n: 'x.bin'});
}

// GET of the download route.
function download(n, token, hash, headers = {}) {
  return fetch(n.baseUrl + downloadPath(token, hash), {headers});
}

module.exports = {signIn, params, uploadedChunks, postChunk, upload, downloadPath, download};
