// The file browser: breadcrumbs, quick entries, the folder's content with
// sizes and dates, sorting, selection, new folder, rename, cut/copy/paste,
// delete, the total size of a selection, uploads by picker or drag and drop,
// downloads and preview.
import {confirmAction, askText} from './dialog.js';
import {h, notify, replace} from './dom.js';
import {formatSize, formatTime} from './format.js';
import {fileUrl, hidePreview, previewKind, showPreview} from './preview.js';
import {call} from './rpc.js';
import {homeKey, mutateUser, reloadUser, session} from './session.js';
import {UploadManager} from './upload.js';

const DIR = 2;
const isDir = (r) => r.kind === DIR;

// Display name of a folder: the home folder is named "/".
const displayName = (name) => (name === '/' || name === '' ? 'Home' : name);

export class FileBrowser {
  constructor() {
    this.names = new Map();  // resource key -> name, for breadcrumbs
    this.path = [];          // [{key, name}] from the home folder down
    this.dir = null;         // the current folder with its children
    this.selected = new Set();
    this.clipboard = null;   // {isCopy, srcDirKey, keys}
    this.sort = {by: 'name', asc: true};
    this.uploads = new UploadManager();
    this.uploads.onFinished = (dirFullKey) => {
      if (dirFullKey === this.fullKey()) this.scheduleRefresh();
    };
    this.build();
    this.uploads.renderPending();
  }

  fullKey() {
    return this.path.map((p) => p.key).join('/');
  }

  fullName() {
    return '/' + this.path.slice(1).map((p) => p.name).join('/');
  }

  build() {
    this.fileInput = h('input', {type: 'file', multiple: true, class: 'file-input', hidden: true, attrs: {'aria-label': 'Files to upload'}});
    this.fileInput.addEventListener('change', () => {
      if (this.fileInput.files.length) this.uploads.add([...this.fileInput.files], this.currentDirRef());
      this.fileInput.value = '';
    });
    this.uploads.chooseFiles = () => this.fileInput.click();
    const button = (text, id, fn) => h('button', {type: 'button', id, text, on: {click: () => this.run(fn)}});
    this.pasteButton = button('Paste', 'paste', () => this.paste());
    this.toolbar = h('div', {class: 'toolbar'},
      button('New folder', 'new-folder', () => this.newFolder()),
      button('Upload files', 'upload', () => this.fileInput.click()),
      button('Rename', 'rename', () => this.rename()),
      button('Cut', 'cut', () => this.toClipboard(false)),
      button('Copy', 'copy', () => this.toClipboard(true)),
      this.pasteButton,
      button('Delete', 'delete', () => this.remove()),
      button('Refresh', 'refresh', () => this.refresh()),
      this.fileInput);
    this.crumbs = h('nav', {class: 'breadcrumbs', attrs: {'aria-label': 'Folder path'}});
    this.quick = h('ul', {class: 'quick-entries'});
    this.pinButton = h('button', {type: 'button', class: 'link', id: 'pin', text: 'Add this folder',
      on: {click: () => this.run(() => this.pin())}});
    this.selectionInfo = h('p', {class: 'selection-info', id: 'selection-info'});
    this.selectAll = h('input', {type: 'checkbox', attrs: {'aria-label': 'Select all'}, on: {change: () => this.toggleAll()}});
    this.tbody = h('tbody');
    this.head = h('tr');
    this.table = h('table', {class: 'file-table'}, h('thead', {}, this.head), this.tbody);
    this.empty = h('p', {class: 'empty', text: 'This folder is empty. Drop files here to upload them.'});
    this.dropzone = h('div', {class: 'dropzone', id: 'dropzone'}, this.table, this.empty);
    this.dropzone.addEventListener('dragover', (ev) => {
      if (!ev.dataTransfer || ![...ev.dataTransfer.types].includes('Files')) return;
      ev.preventDefault();
      ev.dataTransfer.dropEffect = 'copy';
      this.dropzone.classList.add('drag-over');
    });
    this.dropzone.addEventListener('dragleave', () => this.dropzone.classList.remove('drag-over'));
    this.dropzone.addEventListener('drop', (ev) => {
      ev.preventDefault();
      this.dropzone.classList.remove('drag-over');
      const files = [...(ev.dataTransfer ? ev.dataTransfer.files : [])];
      if (files.length && this.dir) this.uploads.add(files, this.currentDirRef());
    });
    this.preview = h('section', {class: 'preview', id: 'preview', hidden: true});
    this.root = h('div', {class: 'browser'},
      h('aside', {class: 'sidebar'}, h('h2', {text: 'Quick entries'}), this.quick, this.pinButton),
      h('section', {class: 'files'}, this.crumbs, this.toolbar, this.selectionInfo, this.dropzone,
        this.preview, this.uploads.panel));
  }

  // The shown folder, or null while none is shown yet (the page is loading).
  currentDirRef() {
    if (!this.path.length) return null;
    return {fullKey: this.fullKey(), name: displayName(this.path[this.path.length - 1].name)};
  }

  // Runs a toolbar action, showing its failure.
  async run(fn) {
    try {
      await fn();
    } catch (e) {
      notify(e.message, 'error');
    }
  }

  // Shows the folder named by a key path ("" = the last visited or home).
  async open(view, fullKeyText) {
    if (!this.root.isConnected) replace(view, this.root);
    const user = session.user;
    this.learnEntries(user);
    let keys = (fullKeyText || '').split('/').filter(Boolean);
    if (!keys.length) {
      const last = user.lastAccessEntry;
      keys = (last && last.fullKey ? last.fullKey : homeKey(user)).split('/').filter(Boolean);
    }
    let dir;
    try {
      [dir] = await call('GetResourceByKey', [session.token, '', keys[keys.length - 1]]);
    } catch (e) {
      // A folder deleted meanwhile (here or on another node): show the home folder.
      const home = homeKey(user);
      if (keys.length === 1 && keys[0] === home) throw e;
      notify('That folder cannot be opened (' + e.message + '); showing your home folder.', 'error');
      keys = [home];
      [dir] = await call('GetResourceByKey', [session.token, '', home]);
    }
    await Promise.all(keys.filter((k) => !this.names.has(k)).map(async (k) => {
      try {
        const [r] = await call('GetResourceByKey', [session.token, '', k]);
        this.names.set(k, r.name);
      } catch (e) {
        this.names.set(k, '?');
      }
    }));
    this.names.set(dir.key, dir.name);
    const changedDir = !this.dir || this.dir.key !== dir.key;
    this.path = keys.map((k) => ({key: k, name: this.names.get(k)}));
    this.dir = dir;
    if (changedDir) {
      this.selected.clear();
      hidePreview(this.preview);
      this.rememberLastAccess();
    }
    this.render();
  }

  learnEntries(user) {
    const entries = [...(user.quickEntries || []), user.lastAccessEntry].filter((e) => e && e.fullKey);
    for (const e of entries) {
      const keys = e.fullKey.split('/');
      const names = ('home' + e.fullName).replace(/\/+$/, '').split('/');
      keys.forEach((k, i) => {
        if (names[i] !== undefined && !this.names.has(k)) this.names.set(k, i === 0 ? '/' : names[i]);
      });
    }
  }

  // The node keeps the last visited folder for the next sign-in (this
  // change stays on this node).
  rememberLastAccess() {
    const entry = {FullName: this.fullName(), FullKey: this.fullKey()};
    session.user.lastAccessEntry = {fullName: entry.FullName, fullKey: entry.FullKey};
    mutateUser({LastAccessEntry: entry}).catch((e) => console.warn('saving the last folder failed', e));
  }

  async refresh() {
    const [dir] = await call('GetResourceByKey', [session.token, '', this.dir.key]);
    this.dir = dir;
    const live = new Set((dir.subResources || []).map((r) => r.key));
    for (const k of this.selected) if (!live.has(k)) this.selected.delete(k);
    this.render();
  }

  scheduleRefresh() {
    clearTimeout(this.refreshTimer);
    this.refreshTimer = setTimeout(() => this.run(() => this.refresh()), 200);
  }

  children() {
    const list = [...(this.dir.subResources || [])].filter((r) => r.trash !== 2);
    const {by, asc} = this.sort;
    const value = (r) => (by === 'size' ? Number(r.size) || 0 : by === 'time' ? timeOf(r) : r.name.toLowerCase());
    list.sort((a, b) => {
      if (isDir(a) !== isDir(b)) return isDir(a) ? -1 : 1;
      const va = value(a);
      const vb = value(b);
      const order = va < vb ? -1 : va > vb ? 1 : 0;
      return asc ? order : -order;
    });
    return list;
  }

  render() {
    this.renderCrumbs();
    this.renderQuickEntries();
    this.renderHead();
    const rows = this.children().map((r) => this.row(r));
    replace(this.tbody, rows);
    this.empty.hidden = rows.length > 0;
    this.pasteButton.textContent = this.clipboard ? `Paste (${this.clipboard.keys.length})` : 'Paste';
    this.pasteButton.disabled = !this.clipboard;
    this.updateSelection();
  }

  renderCrumbs() {
    const parts = [];
    this.path.forEach((p, i) => {
      const href = '#/files/' + this.path.slice(0, i + 1).map((x) => x.key).join('/');
      if (i) parts.push(h('span', {class: 'sep', text: ' / '}));
      parts.push(i === this.path.length - 1
        ? h('span', {class: 'crumb current', text: displayName(p.name)})
        : h('a', {class: 'crumb', href, text: displayName(p.name)}));
    });
    replace(this.crumbs, parts);
  }

  renderQuickEntries() {
    const entries = session.user.quickEntries || [];
    const here = this.fullKey();
    replace(this.quick, entries.map((e, i) => h('li', {class: e.fullKey === here ? 'current' : ''},
      h('a', {href: '#/files/' + e.fullKey, text: e.fullName === '/' ? 'Home' : e.fullName}),
      i > 0 ? h('button', {type: 'button', class: 'link unpin', text: '×', title: 'Remove from quick entries',
        on: {click: () => this.run(() => this.unpin(i))}}) : null)));
    this.pinButton.hidden = entries.some((e) => e.fullKey === here);
  }

  renderHead() {
    const sortButton = (label, by) => {
      const mark = this.sort.by === by ? (this.sort.asc ? ' ▲' : ' ▼') : '';
      return h('button', {type: 'button', class: 'link sort', dataset: {sort: by}, text: label + mark, on: {click: () => {
        this.sort = {by, asc: this.sort.by === by ? !this.sort.asc : true};
        this.render();
      }}});
    };
    replace(this.head, h('th', {class: 'check'}, this.selectAll), h('th', {}, sortButton('Name', 'name')),
      h('th', {class: 'num'}, sortButton('Size', 'size')), h('th', {}, sortButton('Modified', 'time')), h('th'));
  }

  row(r) {
    const check = h('input', {type: 'checkbox', checked: this.selected.has(r.key), attrs: {'aria-label': 'Select ' + r.name}});
    check.addEventListener('change', () => {
      if (check.checked) this.selected.add(r.key);
      else this.selected.delete(r.key);
      this.updateSelection();
    });
    const dirKey = this.fullKey();
    const name = isDir(r)
      ? h('a', {class: 'name dir', href: '#/files/' + dirKey + '/' + r.key, text: r.name})
      : h('button', {type: 'button', class: 'link name file', text: r.name, on: {click: () => this.openFile(r)}});
    const download = isDir(r) ? '' : h('a', {class: 'download', href: fileUrl(r, dirKey), download: r.name, text: 'Download'});
    return h('tr', {dataset: {key: r.key, kind: isDir(r) ? 'dir' : 'file'}, class: this.selected.has(r.key) ? 'selected' : ''},
      h('td', {class: 'check'}, check),
      h('td', {}, h('span', {class: isDir(r) ? 'icon dir' : 'icon file', attrs: {'aria-hidden': 'true'}}), name),
      h('td', {class: 'num size', text: isDir(r) ? '' : formatSize(r.size)}),
      h('td', {class: 'time', text: formatTime(timeOf(r))}),
      h('td', {}, download));
  }

  openFile(r) {
    if (previewKind(r.name)) showPreview(this.preview, r, this.fullKey());
    else location.assign(fileUrl(r, this.fullKey()));
  }

  toggleAll() {
    const all = this.selectAll.checked;
    this.selected = new Set(all ? this.children().map((r) => r.key) : []);
    this.render();
  }

  // Shows the count of selected items and, from the node, their total size.
  updateSelection() {
    const keys = [...this.selected];
    this.selectAll.checked = keys.length > 0 && keys.length === this.children().length;
    for (const tr of this.tbody.children) tr.classList.toggle('selected', this.selected.has(tr.dataset.key));
    if (!keys.length) {
      this.selectionInfo.textContent = '';
      return;
    }
    this.selectionInfo.textContent = `${keys.length} selected`;
    clearTimeout(this.sizeTimer);
    this.sizeTimer = setTimeout(async () => {
      try {
        const [size, dirs, files] = await call('GetResourcesTotalSize', [session.token, keys]);
        if (keys.join() !== [...this.selected].join()) return;
        this.selectionInfo.textContent = `${keys.length} selected: ${files} files, ${dirs} folders, ${formatSize(size)} in all`;
      } catch (e) {
        this.selectionInfo.textContent = `${keys.length} selected (size unknown: ${e.message})`;
      }
    }, 250);
  }

  selectedResources() {
    return this.children().filter((r) => this.selected.has(r.key));
  }

  async newFolder() {
    const name = await askText('New folder', 'Name (empty for a default name)', '', 'Create');
    if (name === null) return;
    const [dir] = await call('Mkdir', [session.token, this.dir.key, name]);
    notify('Folder "' + dir.name + '" created.');
    await this.refresh();
  }

  async rename() {
    const list = this.selectedResources();
    if (list.length !== 1) throw new Error('Select one item to rename.');
    const r = list[0];
    const name = await askText('Rename', 'New name', r.name, 'Rename');
    if (!name || name === r.name) return;
    const [quickName, lastName] = await call('RenameResource', [session.token, this.dir.key, r.key, name]);
    this.names.set(r.key, name);
    if (quickName || lastName) await reloadUser();
    await this.refresh();
  }

  toClipboard(isCopy) {
    const keys = [...this.selected];
    if (!keys.length) throw new Error('Select what to ' + (isCopy ? 'copy' : 'move') + ' first.');
    this.clipboard = {isCopy, srcDirKey: this.dir.key, srcFullKey: this.fullKey(), keys};
    notify(`${keys.length} item(s) ${isCopy ? 'copied' : 'cut'}: open the destination folder and paste.`);
    this.render();
  }

  async paste() {
    const clip = this.clipboard;
    if (!clip) return;
    const here = this.fullKey().split('/');
    if (!clip.isCopy && clip.keys.some((k) => here.includes(k))) {
      throw new Error('A folder cannot be moved into itself.');
    }
    const [pasted] = await call('PasteResources', [session.token, clip.isCopy, clip.srcDirKey, this.dir.key, clip.keys]);
    if (!clip.isCopy) this.clipboard = null;
    notify(`${(pasted || []).length} item(s) ${clip.isCopy ? 'copied' : 'moved'} here.`);
    await this.refresh();
  }

  async remove() {
    const list = this.selectedResources();
    if (!list.length) throw new Error('Select what to delete first.');
    const what = list.length === 1 ? '"' + list[0].name + '"' : list.length + ' items';
    if (!(await confirmAction('Delete', `Delete ${what}? Deleted items cannot be restored.`, 'Delete'))) return;
    await call('DeleteResources', [session.token, this.fullKey(), list.map((r) => r.key)]);
    this.selected.clear();
    await reloadUser();
    await this.refresh();
  }

  // Quick entries are kept with the user (upper-camel members in the JSON form).
  async saveQuickEntries(entries) {
    await mutateUser({QuickEntries: entries.map((e) => ({FullName: e.fullName, FullKey: e.fullKey}))});
    await reloadUser();
    this.renderQuickEntries();
  }

  pin() {
    const entries = [...(session.user.quickEntries || []), {fullName: this.fullName(), fullKey: this.fullKey()}];
    return this.saveQuickEntries(entries);
  }

  unpin(index) {
    const entries = [...(session.user.quickEntries || [])];
    entries.splice(index, 1);
    return this.saveQuickEntries(entries);
  }
}

function timeOf(r) {
  const t = r.lastModifyTime || r.createTime;
  return t instanceof Date ? t.getTime() : t ? new Date(t).getTime() : 0;
}
