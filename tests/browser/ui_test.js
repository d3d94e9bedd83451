// Browser tests of the UI in web/: headless Chromium (Debian's package,
// driven by playwright-core) against a real node process on loopback.
// The checks run in order as one user's story; each builds on the last.
//
// Environment: VELMOR_BIN (the node binary), VELMOR_WEB_DIR (the UI files,
// copied into the node's application folder), CHROMIUM_PATH (default
// /usr/bin/chromium), SCREENSHOT_DIR (when set, the main views are saved
// there as PNG files).
'use strict';
const assert = require('assert');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const zlib = require('zlib');
const {chromium} = require('playwright-core');
const harness = require('../support/node_harness');

const CHUNK = 1 << 20;  // the UI's chunk size
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmor-ui-'));
const shotDir = process.env.SCREENSHOT_DIR || '';

const sha1 = (buf) => crypto.createHash('sha1').update(buf).digest('hex');

// A file of `size` random bytes in the work folder; returns its path.
function randomFile(name, size) {
  const p = path.join(work, name);
  fs.writeFileSync(p, crypto.randomBytes(size));
  return p;
}

// A small RGB PNG (a colour gradient), made here so no sample file is needed.
function pngFile(name, width, height) {
  const crcTable = Array.from({length: 256}, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;  // bit depth
  ihdr[9] = 2;  // RGB
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x++) {
      row[1 + x * 3] = (x * 255) / width;
      row[2 + x * 3] = (y * 255) / height;
      row[3 + x * 3] = 160;
    }
    rows.push(row);
  }
  const png = Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0))]);
  const p = path.join(work, name);
  fs.writeFileSync(p, png);
  return p;
}

async function shot(page, name) {
  if (shotDir) await page.screenshot({path: path.join(shotDir, name + '.png')});
}

// The table row of the entry named `name` in the shown folder.
const rowOf = (page, name) => page.locator('.file-table tbody tr').filter({
  has: page.locator('.name', {hasText: name}),
});

// Selects exactly the entries named.
async function select(page, ...names) {
  for (const box of await page.locator('.file-table tbody input[type=checkbox]:checked').all()) await box.uncheck();
  for (const name of names) await rowOf(page, name).locator('input[type=checkbox]').check();
}

async function openFolder(page, name) {
  await rowOf(page, name).locator('a.name').click();
  await page.locator('.breadcrumbs .current', {hasText: name}).waitFor();
}

async function goHome(page) {
  await page.locator('.breadcrumbs a.crumb').first().click();
  await page.locator('.breadcrumbs .current', {hasText: 'Home'}).waitFor();
}

// Answers a dialog (a name, or just OK).
async function answerDialog(page, text) {
  const dialog = page.locator('dialog[open]');
  await dialog.waitFor();
  if (text !== undefined) await dialog.locator('input').fill(text);
  await dialog.locator('button.primary').click();
  await dialog.waitFor({state: 'hidden'});
}

async function waitUploadDone(page, fileName, timeout = 120000) {
  const row = page.locator('.uploads .upload').filter({has: page.locator('.upload-name', {hasText: fileName})}).last();
  await row.and(page.locator('[data-state="done"]')).waitFor({timeout});
  return row;
}

// Holds chunk posts after the first `allowed` of them: they never reach the
// node. Returns counts of the posts let through and held, and `drop()`,
// which fails the held ones (so none is sent later) and ends the holding.
async function holdChunksAfter(page, allowed) {
  const held = [];
  const seen = {passed: 0, held: 0};
  const handler = (route) => {
    if (route.request().method() !== 'POST') return route.continue();
    if (seen.passed < allowed) {
      seen.passed++;
      return route.continue();
    }
    seen.held++;
    held.push(route);
  };
  await page.route('**/api/file/chunk/upload', handler);
  seen.drop = async () => {
    await page.unroute('**/api/file/chunk/upload', handler);
    await Promise.all(held.map((r) => r.abort('connectionreset').catch(() => {})));
  };
  return seen;
}

async function downloadBytes(page, name) {
  const [download] = await Promise.all([page.waitForEvent('download'), rowOf(page, name).locator('a.download').click()]);
  return fs.readFileSync(await download.path());
}

async function main() {
  const runner = harness.runner();
  let page = null;
  // A failing check also prints what the page showed, for the log.
  const t = {
    check: (name, fn) => runner.check(name, async () => {
      try {
        await fn();
      } catch (e) {
        const shown = page ? await page.locator('body').innerText({timeout: 2000}).catch(() => '') : '';
        e.stack = (e.stack || String(e)) + '\n--- the page showed:\n' + shown.slice(0, 3000);
        throw e;
      }
    }),
    finish: () => runner.finish(),
  };
  let browser;
  try {
    // VELMOR_UI_URL runs the checks against a node already running there.
    const node = process.env.VELMOR_UI_URL ? {baseUrl: process.env.VELMOR_UI_URL} : await harness.startNode({
      name: 'ui',
      conf: {PasswordKDFIterations: 1000},
      prepare: async (dir) => fs.cpSync(process.env.VELMOR_WEB_DIR, path.join(dir, 'web'), {recursive: true}),
    });
    browser = await chromium.launch({executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium'});
    const context = await browser.newContext({viewport: {width: 1280, height: 800}, acceptDownloads: true});
    page = await context.newPage();
    page.setDefaultTimeout(40000);
    const problems = [];  // script errors, CSP violations and alerts seen on the page
    page.on('pageerror', (e) => problems.push('page error: ' + e.message));
    page.on('console', (m) => {
      if (/Content Security Policy|Refused to/i.test(m.text())) problems.push('console: ' + m.text());
    });
    page.on('dialog', (d) => {
      problems.push('dialog: ' + d.message());
      d.dismiss().catch(() => {});
    });
    const base = node.baseUrl;
    let userKey = '';
    let password = '';
    const big = randomFile('big-20mb.bin', 20 * CHUNK);
    const second = randomFile('second.bin', 8 * CHUNK + 12345);
    const image = pngFile('picture.png', 320, 200);

    await t.check('the loading page names the parts it waits for, then moves on to sign-in', async () => {
      await page.route('**/api/life', (route) => route.fulfill({
        contentType: 'application/json',
        body: JSON.stringify({AllReady: false, ReadyParts: ['RawStore'], NumParts: 4}),
      }));
      const answer = await page.goto(base + '/loading');
      const headers = answer.headers();
      assert.match(headers['content-security-policy'] || '', /script-src 'self'/);
      assert.strictEqual(headers['x-content-type-options'], 'nosniff');
      await page.locator('#summary', {hasText: '1 of 4 parts ready'}).waitFor();
      const parts = await page.locator('.parts').innerText();
      assert.match(parts, /waiting for .*\(Pubsub\)/);
      assert.match(parts, /✓ .*\(RawStore\)/);
      await page.unroute('**/api/life');
      await page.locator('h1', {hasText: 'Sign in'}).waitFor();
      assert.strictEqual(new URL(page.url()).pathname, '/');
      await shot(page, 'sign-in');
    });

    await t.check('automatic registration shows the generated password once and signs in', async () => {
      await page.click('text=Create a drive');
      await page.click('button:has-text("Create my drive")');
      userKey = (await page.locator('#new-user-key').innerText()).trim();
      password = (await page.locator('#new-password').innerText()).trim();
      assert.match(userKey, /^[0-9a-f-]{36}$/);
      assert.ok(password.length >= 8, 'password ' + password);
      await page.locator('.warning', {hasText: 'only this once'}).waitFor();
      await page.locator('#copy-password').waitFor();
      await page.click('#open-drive');
      await page.locator('.breadcrumbs .current', {hasText: 'Home'}).waitFor();
      assert.strictEqual(await page.locator('.quick-entries li').count(), 5);
    });

    await t.check('sign out, then sign in with the shown password', async () => {
      await page.click('#sign-out');
      await page.locator('h1', {hasText: 'Sign in'}).waitFor();
      assert.strictEqual(await page.evaluate(() => localStorage.getItem('velmor.token')), null);
      await page.fill('input[name=key]', userKey);
      await page.fill('input[name=password]', password + 'x');
      await page.click('form button[type=submit]');
      await page.locator('.form-error', {hasText: 'Password mismatch'}).waitFor();
      await page.fill('input[name=password]', password);
      await page.click('form button[type=submit]');
      await page.locator('.breadcrumbs .current', {hasText: 'Home'}).waitFor();
    });

    await t.check('a reload keeps the user signed in with a refreshed token', async () => {
      const before = await page.evaluate(() => localStorage.getItem('velmor.token'));
      // A token's issue time has whole seconds: a renewed one differs once
      // the clock has passed the second the old one was issued in.
      const issued = JSON.parse(Buffer.from(before.split('.')[1], 'base64url').toString()).iat;
      await harness.waitFor('the next second', () => Math.floor(Date.now() / 1000) > issued);
      await page.reload();
      await page.locator('.breadcrumbs .current', {hasText: 'Home'}).waitFor();
      await page.locator('#account:not([hidden])').waitFor();
      const after = await page.evaluate(() => localStorage.getItem('velmor.token'));
      assert.ok(after && after !== before, 'the token was not renewed');
    });

    await t.check('make a folder', async () => {
      await page.click('#new-folder');
      await answerDialog(page, 'Projects');
      await rowOf(page, 'Projects').waitFor();
      assert.strictEqual(await rowOf(page, 'Projects').getAttribute('data-kind'), 'dir');
      // A second folder of the same name is refused and reported.
      await page.click('#new-folder');
      await answerDialog(page, 'Projects');
      await page.locator('#notice.error', {hasText: 'already exist'}).click();
      await page.locator('#notice').waitFor({state: 'hidden'});
    });

    await t.check('upload a 20 MB file: the progress reaches 100%', async () => {
      const percents = new Set();
      await page.exposeFunction('notePercent', (p) => percents.add(p));
      await page.evaluate(() => {
        new MutationObserver(() => document.querySelectorAll('.upload-percent').forEach((e) => window.notePercent(e.textContent)))
          .observe(document.body, {subtree: true, characterData: true, childList: true});
      });
      await page.setInputFiles('input[type=file]', big);
      const row = await waitUploadDone(page, 'big-20mb.bin');
      assert.strictEqual(await row.locator('.upload-percent').innerText(), '100%');
      assert.strictEqual(await row.locator('progress').evaluate((p) => p.value), 100);
      assert.ok([...percents].some((p) => p !== '0%' && p !== '100%'), 'no progress in between: ' + [...percents]);
      await rowOf(page, 'big-20mb.bin').locator('.size', {hasText: '20 MB'}).waitFor();
    });

    await t.check('reload in the middle of an upload and resume it: only missing chunks are sent', async () => {
      const seen = await holdChunksAfter(page, 3);
      await page.setInputFiles('input[type=file]', second);
      await harness.waitFor('the fourth chunk post', () => seen.held > 0);
      await shot(page, 'upload-in-progress');
      await page.reload();  // the held post dies with the page
      await seen.drop();
      await page.locator('.pending-upload', {hasText: 'second.bin'}).waitFor();
      let posts = 0;
      const count = (req) => {
        if (req.method() === 'POST' && req.url().includes('/api/file/chunk/upload')) posts++;
      };
      page.on('request', count);
      const uploaded = page.waitForResponse((r) => r.url().includes('/api/file/chunk/upload?') && r.request().method() === 'GET');
      await page.setInputFiles('input[type=file]', second);
      const first = await (await uploaded).json();
      assert.deepStrictEqual(first, {Error: '', Chunks: [0, 1, 2]});
      await waitUploadDone(page, 'second.bin');
      page.off('request', count);
      assert.strictEqual(seen.passed, 3);
      assert.strictEqual(posts, 9 - 3, 'chunk posts after the reload');
      assert.strictEqual(await page.locator('.pending-upload').count(), 0);
      await rowOf(page, 'second.bin').waitFor();
    });

    await t.check('a chunk post that fails on the network is tried again', async () => {
      const flaky = randomFile('flaky.bin', CHUNK + 100);
      let failed = 0;
      await page.route('**/api/file/chunk/upload', (route) => {
        if (route.request().method() === 'POST' && failed === 0) {
          failed++;
          return route.abort('connectionreset');
        }
        return route.continue();
      });
      await page.setInputFiles('input[type=file]', flaky);
      await waitUploadDone(page, 'flaky.bin', 60000);
      await page.unrouteAll({behavior: 'ignoreErrors'});
      assert.strictEqual(failed, 1);
      assert.deepStrictEqual(await downloadBytes(page, 'flaky.bin'), fs.readFileSync(flaky));
    });

    await t.check('cancel an upload: the node forgets its chunks', async () => {
      const doomed = randomFile('doomed.bin', 4 * CHUNK);
      const seen = await holdChunksAfter(page, 1);
      const asked = page.waitForRequest((r) => r.method() === 'GET' && r.url().includes('name=doomed.bin'));
      await page.setInputFiles('input[type=file]', doomed);
      const chunksUrl = (await asked).url();
      await harness.waitFor('the second chunk post', () => seen.held > 0);
      const row = page.locator('.uploads .upload').filter({hasText: 'doomed.bin'});
      await row.locator('.upload-cancel').click();
      await row.and(page.locator('[data-state="cancelled"]')).waitFor();
      await seen.drop();
      // Once the cancel call has reached the node, asking again opens a fresh
      // upload: nothing of the cancelled one is left.
      const answer = await harness.waitFor('the cancel to reach the node', async () => {
        const got = await page.evaluate(async (url) => (await fetch(url)).json(), chunksUrl);
        return Array.isArray(got.Chunks) && got.Chunks.length === 0 && got;
      });
      assert.deepStrictEqual(answer, {Error: '', Chunks: []});
      await page.click('#refresh');
      assert.strictEqual(await rowOf(page, 'doomed.bin').count(), 0);
    });

    await t.check('rename a folder', async () => {
      await select(page, 'Projects');
      await page.click('#rename');
      await answerDialog(page, 'Work');
      await rowOf(page, 'Work').waitFor();
      assert.strictEqual(await rowOf(page, 'Projects').count(), 0);
    });

    await t.check('move a file into a folder (cut and paste)', async () => {
      await select(page, 'second.bin');
      await page.click('#cut');
      await openFolder(page, 'Work');
      await page.click('#paste');
      await rowOf(page, 'second.bin').waitFor();
      await goHome(page);
      await rowOf(page, 'big-20mb.bin').waitFor();
      assert.strictEqual(await rowOf(page, 'second.bin').count(), 0);
    });

    await t.check('download files and compare the bytes', async () => {
      assert.strictEqual(sha1(await downloadBytes(page, 'big-20mb.bin')), sha1(fs.readFileSync(big)));
      await openFolder(page, 'Work');
      assert.strictEqual(sha1(await downloadBytes(page, 'second.bin')), sha1(fs.readFileSync(second)));
    });

    await t.check('preview an image', async () => {
      await page.setInputFiles('input[type=file]', image);
      await waitUploadDone(page, 'picture.png');
      await rowOf(page, 'picture.png').locator('.name').click();
      const img = page.locator('#preview img');
      await img.waitFor();
      await page.waitForFunction(() => {
        const i = document.querySelector('#preview img');
        return i && i.complete && i.naturalWidth === 320 && i.naturalHeight === 200;
      });
      await shot(page, 'preview');
      await page.click('.preview-close');
      await page.locator('#preview').waitFor({state: 'hidden'});
    });

    await t.check('copy a file and see the total size of a selection', async () => {
      await select(page, 'picture.png');
      await page.click('#copy');
      await goHome(page);
      await page.click('#paste');
      await rowOf(page, 'picture.png').waitFor();
      await select(page, 'Work', 'big-20mb.bin');
      const pngSize = fs.statSync(image).size;
      const total = 20 * CHUNK + fs.statSync(second).size + pngSize;
      const info = page.locator('#selection-info');
      await info.locator('text=/3 files, \\d+ folders/').waitFor();
      const shown = await info.innerText();
      const mb = (total / CHUNK).toFixed(0);
      assert.ok(shown.includes(mb + ' MB'), shown + ' lacks ' + mb + ' MB');
      await openFolder(page, 'Work');
      await rowOf(page, 'picture.png').waitFor();  // the copy left the original
    });

    await t.check('delete', async () => {
      await goHome(page);
      await select(page, 'picture.png');
      await page.click('#delete');
      await answerDialog(page);
      await rowOf(page, 'picture.png').waitFor({state: 'detached'});
      await page.reload();
      await rowOf(page, 'big-20mb.bin').waitFor();
      assert.strictEqual(await rowOf(page, 'picture.png').count(), 0);
    });

    await t.check('a file named like markup is shown as text', async () => {
      const name = '<img src=x onerror=alert(1)>.txt';
      const p = path.join(work, name);
      fs.writeFileSync(p, 'hello');
      await page.setInputFiles('input[type=file]', p);
      await waitUploadDone(page, name);
      const row = rowOf(page, name);
      await row.waitFor();
      assert.strictEqual(await row.locator('.name').innerText(), name);
      assert.strictEqual(await page.locator('main img').count(), 0);
      await select(page, name);
      await page.click('#rename');
      await answerDialog(page, '<b onclick=alert(2)>bold & "quotes"');  // names may hold no "/"
      await rowOf(page, '<b onclick=alert(2)>bold & "quotes"').waitFor();
      assert.strictEqual(await page.locator('main b').count(), 0);
    });

    await t.check('a file dropped on the list is uploaded into the shown folder', async () => {
      await page.evaluate(() => {
        const data = new DataTransfer();
        data.items.add(new File(['dropped content'], 'dropped.txt', {type: 'text/plain', lastModified: 1700000000000}));
        const zone = document.querySelector('#dropzone');
        for (const type of ['dragover', 'drop']) {
          zone.dispatchEvent(new DragEvent(type, {dataTransfer: data, bubbles: true, cancelable: true}));
        }
      });
      await waitUploadDone(page, 'dropped.txt');
      await rowOf(page, 'dropped.txt').waitFor();
      assert.strictEqual((await downloadBytes(page, 'dropped.txt')).toString(), 'dropped content');
    });

    await t.check('profile: members saved as text, password changed, sign-in with the new one', async () => {
      await page.click('#profile-link');
      await page.fill('input[name=name]', 'Ann <i>x</i>');
      await page.fill('textarea[name=desc]', 'about me');
      await page.fill('input[name=birthDate]', '1990-05-06');
      await page.click('button:has-text("Save profile")');
      await page.locator('#account-name', {hasText: 'Ann <i>x</i>'}).waitFor();
      assert.strictEqual(await page.locator('header i').count(), 0);
      await page.reload();
      await page.locator('input[name=name]').waitFor();
      assert.strictEqual(await page.inputValue('input[name=name]'), 'Ann <i>x</i>');
      assert.strictEqual(await page.inputValue('textarea[name=desc]'), 'about me');
      assert.strictEqual(await page.inputValue('input[name=birthDate]'), '1990-05-06');
      await page.fill('input[name=old-password]', 'wrong');
      await page.fill('input[name=new-password]', 'new-secret-1');
      await page.fill('input[name=new-password-again]', 'new-secret-1');
      await page.click('button:has-text("Change password")');
      await page.locator('.form-error', {hasText: 'wrong old password'}).waitFor();
      await page.fill('input[name=old-password]', password);
      await page.click('button:has-text("Change password")');
      await page.locator('#notice', {hasText: 'Password changed.'}).waitFor();
      await page.click('#sign-out');
      await page.fill('input[name=key]', userKey);
      await page.fill('input[name=password]', 'new-secret-1');
      await page.click('form button[type=submit]');
      await page.locator('.breadcrumbs .current').waitFor();
    });

    await t.check('no script errors, blocked resources or alerts on the page', async () => {
      assert.deepStrictEqual(problems, []);
    });

    await t.check('a slow call shows the waiting state', async () => {
      const slow = await context.newPage();
      await slow.routeWebSocket('**/api/wsrpc', (ws) => {
        const server = ws.connectToServer();
        ws.onMessage((m) => setTimeout(() => server.send(m), 2500));
        server.onMessage((m) => ws.send(m));
      });
      await slow.goto(base + '/');
      await slow.locator('#waiting:not([hidden])').waitFor({timeout: 10000});
      await slow.locator('.breadcrumbs .current').waitFor();
      await slow.locator('#waiting').waitFor({state: 'hidden'});
      await slow.close();
    });
  } finally {
    if (browser) await browser.close().catch(() => {});
    await harness.stopAll();
    fs.rmSync(work, {recursive: true, force: true});
  }
  t.finish();
}

main().catch((e) => {
  console.log('FAIL ' + ((e && e.stack) || e));
  process.exitCode = 1;
});
