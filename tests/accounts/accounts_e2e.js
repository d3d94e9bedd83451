// End-to-end account checks through the real hprose client against one
// node process, with verification mails caught by a real SMTP server on
// loopback.
'use strict';
const assert = require('assert');
const path = require('path');
const h = require(path.join(__dirname, '..', 'support', 'node_harness'));
const {MailCatcher} = require('./mail_catcher');

const smtpUser = 'node@example.com';
const smtpPassword = 'smtp-test-password';

function labels(errorText) {
  return [...errorText.matchAll(/---errors\[([^\]]*)\]:/g)].map((m) => m[1]);
}

h.run(async (t) => {
  const mail = await MailCatcher.start(smtpUser, smtpPassword);
  let n;
  try {
    n = await h.startNode({name: 'accounts', conf: {
      PasswordKDFIterations: 1000,
      EmailSenderHost: '127.0.0.1:' + mail.port,
      EmailSenderUser: smtpUser,
      EmailSenderPassword: smtpPassword,
    }});

    let auto;
    await t.check('IsOfficialPeer on an ordinary node', async () => {
      assert.deepStrictEqual(await n.call('IsOfficialPeer', []), [false, '']);
    });

    await t.check('auto registration returns the plain password and five quick entries', async () => {
      const [user, err] = await n.call('AutoRegister', ['push-1']);
      assert.strictEqual(err, '');
      assert.match(user.password, /^[0-9A-Za-z]{8}$/);
      assert.strictEqual(user.quickEntries.length, 5);
      assert.strictEqual(user.quickEntries[0].fullName, '/');
      assert.strictEqual(user.name, 'varo');
      assert.strictEqual(user.level, 1);
      auto = user;
    });

    const reg = {email: 'reg@example.com', password: 'first-pw'};
    await t.check('e-mail registration with the code read from the mail', async () => {
      const {code, mail: m} = await mail.codeFor(n, reg.email, 2);
      assert.strictEqual(m.subject, '檀朵网盘验证码，请注意查收');
      assert.match(m.body, /^您的檀朵网盘注册验证码为：\d{4}，有效期 30 分钟！$/);
      assert.deepStrictEqual(m.rcpt_tos, [reg.email, smtpUser]);
      assert.strictEqual(m.login, smtpUser);
      const [user, token, err] = await n.call('EmailRegister', [reg.email, reg.password, code]);
      assert.strictEqual(err, '');
      assert.strictEqual(user.email, reg.email);
      assert.strictEqual(user.password, '');
      assert.ok(token.split('.').length === 3);
      reg.key = user.key;
      // The code was used up, and type 2 now refuses the bound address.
      const [, , again] = await n.call('EmailRegister', [reg.email, reg.password, code]);
      assert.deepStrictEqual(labels(again), ['Validate Verification Code:']);
      const refused = await n.call('SendEmailVeriCode', [reg.email, 2]);
      assert.match(refused, /---errors\[IsEmailRegistered\]:the email is already register/);
    });

    let token;
    await t.check('login by key and by address', async () => {
      const [tk, users, err] = await n.call('Login', [auto.key, auto.password, '']);
      assert.strictEqual(err, '');
      assert.strictEqual(users.length, 1);
      assert.strictEqual(users[0].password, '');
      assert.ok(users[0].lastLoginTime instanceof Date);
      token = tk;
      const [tk2, users2, err2] = await n.call('Login', [reg.email, reg.password, '']);
      assert.strictEqual(err2, '');
      assert.strictEqual(users2[0].key, reg.key);
      assert.notStrictEqual(tk2, '');
    });

    await t.check('wrong password', async () => {
      const [tk, users, err] = await n.call('Login', [auto.key, 'not-it', '']);
      assert.strictEqual(tk, '');
      assert.deepStrictEqual(users, []);
      assert.match(err, /^flow has 1 errors\n---errors\[Password mismatch\]:<nil> \[.*\]\n$/);
    });

    await t.check('token refresh', async () => {
      await h.sleep(1100);  // a later "iat" makes a different token
      const [fresh, user, err] = await n.call('GetUserByToken', [token, '']);
      assert.strictEqual(err, '');
      assert.notStrictEqual(fresh, token);
      assert.strictEqual(user.key, auto.key);
      assert.strictEqual(user.password, '');
      const [none, nouser, bad] = await n.call('GetUserByToken', [token.slice(0, -2), '']);
      assert.strictEqual(none, '');
      assert.strictEqual(nouser, null);
      assert.deepStrictEqual(labels(bad), ['parse token']);
    });

    await t.check('login by address bound to two users', async () => {
      const {code} = await mail.codeFor(n, reg.email, 3);
      const [second, , err] = await n.call('EmailRegister', [reg.email, 'second-pw', code]);
      assert.strictEqual(err, '');
      const [tk, users, loginErr] = await n.call('Login', [reg.email, reg.password, '']);
      assert.strictEqual(tk, '');
      assert.deepStrictEqual(labels(loginErr), ['the email reference multiple users']);
      assert.deepStrictEqual(users.map((u) => u.key).sort(), [reg.key, second.key].sort());
      users.forEach((u) => assert.strictEqual(u.password, ''));
    });

    const solo = {email: 'solo@example.com', password: 'solo-pw'};
    await t.check('login by code, the code surviving CheckVeriCode', async () => {
      let {code} = await mail.codeFor(n, solo.email, 2);
      const [user, , err] = await n.call('EmailRegister', [solo.email, solo.password, code]);
      assert.strictEqual(err, '');
      solo.key = user.key;
      ({code} = await mail.codeFor(n, solo.email, 1));
      assert.strictEqual(await n.call('CheckVeriCode', [solo.email, code]), true);
      const [tk, u, loginErr] = await n.call('GetUserByVeriCode', [solo.email, code]);
      assert.strictEqual(loginErr, '');
      assert.strictEqual(u.key, solo.key);
      assert.notStrictEqual(tk, '');
      assert.strictEqual(await n.call('CheckVeriCode', [solo.email, code]), false);
    });

    await t.check('password reset by code', async () => {
      const {code, mail: m} = await mail.codeFor(n, solo.email, 1);
      assert.match(m.body, /^您正在尝试通过邮箱找回密码, 验证码：/);
      const [tk, u, err] = await n.call('ResetPsswordByVeriCode', [solo.email, code, 'reset-pw']);
      assert.strictEqual(err, '');
      assert.notStrictEqual(tk, '');
      assert.strictEqual(u.password, '');
      assert.strictEqual((await n.call('Login', [solo.key, solo.password, '']))[2].includes('Password mismatch'), true);
      assert.strictEqual((await n.call('Login', [solo.key, 'reset-pw', '']))[2], '');
      solo.password = 'reset-pw';
    });

    // The old address's login waits the whole back-off (about 31 s) before
    // failing; it runs while the other checks go on.
    let oldAddressLogin;
    await t.check('e-mail change moves the binding', async () => {
      const {code} = await mail.codeFor(n, 'moved@example.com', 3);
      assert.match(await n.call('ResetEmail', [solo.key, 'moved@example.com', code, 'bad-pw']),
                   /---errors\[ResetEmail\]:wrong password/);
      assert.strictEqual(await n.call('ResetEmail', [solo.key, 'moved@example.com', code, solo.password]), '');
      const [tk, users, err] = await n.call('Login', ['moved@example.com', solo.password, '']);
      assert.strictEqual(err, '');
      assert.strictEqual(users[0].key, solo.key);
      oldAddressLogin = n.call('Login', [solo.email, solo.password, '']);
    });

    await t.check('password change with a wrong and a right old password', async () => {
      assert.match(await n.call('ResetPassword', [auto.key, 'wrong', 'changed-pw']),
                   /---errors\[ValidateOldPassword\]:wrong old password/);
      assert.strictEqual(await n.call('ResetPassword', [auto.key, auto.password, 'changed-pw']), '');
      assert.deepStrictEqual(labels((await n.call('Login', [auto.key, auto.password, '']))[2]),
                             ['Password mismatch']);
      assert.strictEqual((await n.call('Login', [auto.key, 'changed-pw', '']))[2], '');
    });

    await t.check('MutateUser changes profile members and refuses Password', async () => {
      const [tk] = await n.call('Login', [auto.key, 'changed-pw', '']);
      assert.strictEqual(await n.call('MutateUser', [tk, JSON.stringify({Name: 'Ann', Gender: 'f'})]), '');
      const [, user] = await n.call('GetUserByToken', [tk, '']);
      assert.strictEqual(user.name, 'Ann');
      assert.strictEqual(user.gender, 'f');
      const refused = await n.call('MutateUser', [tk, JSON.stringify({Password: 'owned'})]);
      assert.match(refused, /---errors\[ParseUserJson\]:refused to change user member\(s\) Password/);
      assert.strictEqual((await n.call('Login', [auto.key, 'changed-pw', '']))[2], '');
    });

    await t.check('login by the old address fails after the change', async () => {
      const [tk, users, err] = await oldAddressLogin;
      assert.strictEqual(tk, '');
      assert.deepStrictEqual(users, []);
      assert.match(err, /not any user bind to email:solo@example.com/);
    });

    await t.check('automatic registrations from one client address pause after a burst', async () => {
      // The node sees this client's address through the RPC endpoint; one
      // registration was made above.
      let refused = '';
      for (let i = 0; i < 11 && !refused; i++) refused = (await n.call('AutoRegister', ['']))[1];
      assert.match(refused, /---errors\[save new user\]:too many registrations from this client address, try again in \d+ seconds/);
    });

    await t.check('no password, digest or token in the log', async () => {
      const log = n.logText();
      for (const secret of [auto.password, 'changed-pw', reg.password, 'reset-pw', token, smtpPassword]) {
        assert.ok(!log.includes(secret), 'log holds a secret: ' + secret.slice(0, 6));
      }
      assert.ok(!/pbkdf2-sha256\$/.test(log), 'log holds a digest');
      assert.ok(log.includes('Login begin...'));
    });
  } finally {
    mail.stop();
  }
});
