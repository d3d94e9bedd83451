// The profile: the user's own members, password change, e-mail change with
// a code, and the node's version.
import {actionForm, field, h, notify, replace} from './dom.js';
import {formatTime} from './format.js';
import {call} from './rpc.js';
import {mutateUser, reloadUser, session} from './session.js';

// Editable text members: [label, member in the user's JSON form, member as received].
const textMembers = [
  ['Name', 'Name', 'name'],
  ['Gender', 'Gender', 'gender'],
  ['Address', 'Address', 'address'],
  ['Avatar', 'Avatar', 'avatar'],
];

function dateInputValue(d) {
  if (!(d instanceof Date) || Number.isNaN(d.getTime()) || d.getUTCFullYear() < 1000) return '';
  return d.toISOString().slice(0, 10);
}

function section(title, ...content) {
  return h('section', {class: 'card'}, h('h2', {text: title}), ...content);
}

function profileForm(user) {
  const inputs = textMembers.map(([label, member, prop]) => [member, prop, field(label, {name: prop, value: user[prop] || ''})]);
  const desc = field('About me', {tag: 'textarea', name: 'desc', value: user.desc || '', rows: 3});
  const birth = field('Birth date', {type: 'date', name: 'birthDate', value: dateInputValue(user.birthDate)});
  return actionForm([...inputs.map(([, , f]) => f.row), desc.row, birth.row], 'Save profile', async () => {
    // Only changed members are sent, so that newer changes made on other
    // nodes to the other members stay.
    const changes = {};
    for (const [member, prop, f] of inputs) if (f.input.value !== (user[prop] || '')) changes[member] = f.input.value;
    if (desc.input.value !== (user.desc || '')) changes.Desc = desc.input.value;
    if (birth.input.value !== dateInputValue(user.birthDate) && birth.input.value) {
      changes.BirthDate = birth.input.value + 'T00:00:00Z';
    }
    if (!Object.keys(changes).length) return notify('Nothing changed.');
    await mutateUser(changes);
    await reloadUser();
    notify('Profile saved.');
  });
}

function passwordForm(user) {
  const old = field('Current password', {type: 'password', name: 'old-password', autocomplete: 'current-password', required: true});
  const pwd = field('New password', {type: 'password', name: 'new-password', autocomplete: 'new-password', required: true});
  const again = field('New password again', {type: 'password', name: 'new-password-again', autocomplete: 'new-password', required: true});
  const form = actionForm([old.row, pwd.row, again.row], 'Change password', async () => {
    if (pwd.input.value !== again.input.value) throw new Error('The new passwords differ.');
    await call('ResetPassword', [user.key, old.input.value, pwd.input.value]);
    form.reset();
    notify('Password changed.');
  });
  return form;
}

function emailForm(user) {
  const email = field('New e-mail address', {type: 'email', name: 'email', autocomplete: 'email', required: true});
  const code = field('Code from the e-mail', {name: 'code', required: true});
  const pwd = field('Password', {type: 'password', name: 'password', autocomplete: 'current-password', required: true});
  const send = h('button', {type: 'button', text: 'Send code'});
  send.addEventListener('click', async () => {
    send.disabled = true;
    try {
      await call('SendEmailVeriCode', [email.input.value.trim(), 3]);
      notify('A code was sent to ' + email.input.value.trim() + '.');
    } catch (e) {
      notify(e.message, 'error');
    } finally {
      send.disabled = false;
    }
  });
  return actionForm([h('p', {text: 'Current address: ' + (user.email || 'none')}), email.row, h('p', {}, send), code.row, pwd.row],
    'Change e-mail', async () => {
      await call('ResetEmail', [user.key, email.input.value.trim(), code.input.value.trim(), pwd.input.value]);
      await reloadUser();
      notify('E-mail address changed.');
      renderProfile(document.getElementById('view'));
    });
}

// The running release, from the node's version report.
async function versionInfo(box) {
  try {
    const res = await fetch('/api/version/report?platform=windows&arch=amd64', {cache: 'no-store'});
    const answer = res.ok ? await res.json() : null;
    const info = answer && answer.VersionInfo;
    if (!info || !info.Version) throw new Error(answer && answer.Error ? answer.Error : 'status ' + res.status);
    replace(box, h('p', {text: 'Version ' + info.Version + (info.Date ? ' of ' + info.Date : '')}),
      info.Summary ? h('p', {text: info.Summary}) : null);
  } catch (e) {
    replace(box, h('p', {text: 'The node gives no version information (' + e.message + ').'}));
  }
  const check = h('button', {type: 'button', text: 'Check for a new version'});
  const result = h('p', {class: 'version-check'});
  check.addEventListener('click', async () => {
    check.disabled = true;
    try {
      const res = await fetch('/api/version/detect', {cache: 'no-store'});
      const answer = res.ok ? await res.json() : {Error: 'status ' + res.status};
      result.textContent = answer.Error ? 'Check failed: ' + answer.Error
        : answer.HasNewVersion ? 'Version ' + answer.NewVersionInfo.Version + ' is available and being installed.'
          : 'This is the newest version.';
    } catch (e) {
      result.textContent = 'Check failed: ' + e.message;
    } finally {
      check.disabled = false;
    }
  });
  box.append(check, result);
}

export function renderProfile(view) {
  const user = session.user;
  const version = h('div', {class: 'version'}, h('p', {text: 'Asking the node…'}));
  replace(view, h('div', {class: 'profile'},
    h('h1', {text: 'Profile'}),
    section('Account', h('dl', {class: 'credentials'},
      h('dt', {text: 'User key'}), h('dd', {}, h('code', {id: 'profile-key', text: user.key})),
      h('dt', {text: 'Created'}), h('dd', {text: formatTime(user.createTime)}),
      h('dt', {text: 'Last sign-in'}), h('dd', {text: formatTime(user.lastLoginTime)}))),
    section('About you', profileForm(user)),
    section('Password', passwordForm(user)),
    section('E-mail address', emailForm(user)),
    section('Version', version),
    h('p', {}, h('a', {href: '#/files', text: '← Back to my files'}))));
  versionInfo(version);
}
