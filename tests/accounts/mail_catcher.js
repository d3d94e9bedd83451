// Runs the loopback SMTP server of the mail sender's tests and reads the verification codes out of
// the mails it received.
'use strict';
const child_process = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const python = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';

class MailCatcher {
  // Resolves once the server accepts connections.
  static async start(user, password) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmor-mail-'));
    const out = path.join(dir, 'mail.jsonl');
    const proc = child_process.spawn(
        python, [path.join(__dirname, '..', '..', 'src', 'env', 'testdata', 'smtp_server.py'), '--out', out, '--user', user,
                 '--password', password],
        {stdio: ['pipe', 'pipe', 'inherit']});
    const port = await new Promise((resolve, reject) => {
      let text = '';
      const timer = setTimeout(() => reject(new Error('smtp catcher did not start')), 20000);
      proc.stdout.on('data', (d) => {
        text += d;
        const m = /READY (\d+)/.exec(text);
        if (m) {
          clearTimeout(timer);
          resolve(Number(m[1]));
        }
      });
      proc.once('exit', (code) => reject(new Error('smtp catcher exited with ' + code)));
    });
    const c = new MailCatcher();
    Object.assign(c, {dir, out, proc, port});
    return c;
  }

  messages() {
    if (!fs.existsSync(this.out)) return [];
    return fs.readFileSync(this.out, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  }

  // The newest mail to `address` after the first `skip` ones to it, waited for.
  async mailTo(address, skip, boundMs = 20000) {
    const end = Date.now() + boundMs;
    while (Date.now() < end) {
      const mine = this.messages().filter((m) => m.to === address);
      if (mine.length > skip) return mine[mine.length - 1];
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error('no mail to ' + address);
  }

  // Asks the node for a code for `address` and reads it from the mail.
  async codeFor(node, address, confirmType) {
    const skip = this.messages().filter((m) => m.to === address).length;
    const err = await node.call('SendEmailVeriCode', [address, confirmType]);
    if (err !== '') throw new Error('SendEmailVeriCode: ' + err);
    const mail = await this.mailTo(address, skip);
    const m = /：(\d{4})，/.exec(mail.body);
    if (!m) throw new Error('no code in ' + mail.body);
    return {code: m[1], mail};
  }

  stop() {
    this.proc.stdin.end();
    fs.rmSync(this.dir, {recursive: true, force: true});
  }
}

module.exports = {MailCatcher};
