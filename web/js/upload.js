// Chunked uploads: several files at once, a progress bar and speed per
// file, retries after a network drop, resume after a reload (the node keeps
// the chunks it has; the uploaded-chunks request tells which), cancel.
import {h, replace} from './dom.js';
import {formatSize, formatSpeed} from './format.js';
import {call} from './rpc.js';
import {session} from './session.js';

export const CHUNK_SIZE = 1 << 20;
const MAX_RUNNING = 3;
const RETRY_DELAYS_MS = [1000, 2000, 4000, 8000, 16000];
const CHUNK_TIMEOUT_MS = 120000;
const SPEED_WINDOW_MS = 3000;
const ROUTE = '/api/file/chunk/upload';

// A failure worth trying again (no answer, or the node is busy or restarting).
class TransientError extends Error {}

// Identity of an upload on the node, less the user: size, time and name.
const uploadId = (size, lastModified, name) => `${size}_${lastModified}_${name}`;

// Uploads begun in this browser and not finished, per user, so that a
// reload can offer to resume them.
const pendingStore = {
  key: () => 'velmor.uploads.' + (session.user ? session.user.key : ''),
  all() {
    try {
      return JSON.parse(localStorage.getItem(this.key()) || '{}');
    } catch (e) {
      return {};
    }
  },
  put(id, meta) {
    const all = this.all();
    all[id] = meta;
    localStorage.setItem(this.key(), JSON.stringify(all));
  },
  remove(id) {
    const all = this.all();
    delete all[id];
    localStorage.setItem(this.key(), JSON.stringify(all));
  },
};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function getJson(url) {
  return fetch(url, {cache: 'no-store'}).then(async (res) => {
    if (res.status >= 500) throw new TransientError('the node answered ' + res.status);
    if (!res.ok) throw new Error('the node answered ' + res.status);
    return res.json();
  }, (e) => {
    throw new TransientError('no connection to the node (' + e.message + ')');
  });
}

// Posts one chunk with XHR, for upload progress events; resolves with the
// node's answer {Error, IsAllChunksDone}.
function postChunk(form, onProgress, holder) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    holder.xhr = xhr;
    xhr.open('POST', ROUTE);
    xhr.timeout = CHUNK_TIMEOUT_MS;
    xhr.responseType = 'json';
    xhr.upload.onprogress = (ev) => onProgress(ev.loaded);
    xhr.onload = () => {
      if (xhr.status >= 500 || xhr.status === 0) reject(new TransientError('the node answered ' + xhr.status));
      else if (xhr.status !== 200 || !xhr.response) reject(new Error('the node answered ' + xhr.status));
      else resolve(xhr.response);
    };
    xhr.onerror = () => reject(new TransientError('no connection to the node'));
    xhr.ontimeout = () => reject(new TransientError('the node did not answer in time'));
    xhr.onabort = () => reject(new Error('cancelled'));
    xhr.send(form);
  });
}

class Upload {
  constructor(manager, file, dir, chunkSize) {
    this.manager = manager;
    this.file = file;
    this.dir = dir;  // {fullKey, name}
    this.chunkSize = chunkSize;
    this.id = uploadId(file.size, file.lastModified, file.name);
    this.chunkCount = file.size === 0 ? 0 : Math.ceil(file.size / chunkSize);
    this.doneBytes = 0;
    this.inFlight = 0;
    this.samples = [];
    this.state = 'queued';
    this.cancelled = false;
    this.holder = {xhr: null};
    this.makeRow();
  }

  makeRow() {
    this.progress = h('progress', {max: 100, value: 0, class: 'upload-bar'});
    this.percent = h('span', {class: 'upload-percent', text: '0%'});
    this.speed = h('span', {class: 'upload-speed'});
    this.status = h('span', {class: 'upload-status', text: 'queued'});
    this.cancelButton = h('button', {type: 'button', class: 'upload-cancel', text: 'Cancel', on: {click: () => this.cancel()}});
    this.resumeButton = h('button', {type: 'button', class: 'upload-resume', text: 'Resume', hidden: true,
      on: {click: () => this.manager.start(this)}});
    this.row = h('li', {class: 'upload', dataset: {state: 'queued'}},
      h('span', {class: 'upload-name', text: this.file.name}),
      h('span', {class: 'upload-dir', text: '→ ' + this.dir.name}),
      this.progress, this.percent, this.speed, this.status,
      h('span', {class: 'upload-actions'}, this.resumeButton, this.cancelButton));
  }

  setState(state, text = state) {
    this.state = state;
    this.row.dataset.state = state;
    this.status.textContent = text;
    this.resumeButton.hidden = state !== 'paused';
    this.cancelButton.hidden = state === 'done' || state === 'cancelled' || state === 'failed';
  }

  showProgress() {
    const bytes = this.doneBytes + this.inFlight;
    const now = performance.now();
    this.samples.push([now, bytes]);
    while (this.samples.length > 2 && now - this.samples[0][0] > SPEED_WINDOW_MS) this.samples.shift();
    const size = this.file.size;
    const pct = size === 0 ? (this.state === 'done' ? 100 : 0) : Math.floor((bytes / size) * 100);
    this.progress.value = pct;
    this.percent.textContent = pct + '%';
    const [t0, b0] = this.samples[0];
    if (now - t0 > 200) this.speed.textContent = formatSpeed(((bytes - b0) * 1000) / (now - t0));
  }

  // The node's parameters naming this upload.
  params() {
    return {
      token: session.token,
      name: this.file.name,
      fileSize: String(this.file.size),
      lastModified: String(this.file.lastModified),
      chunkSize: String(this.chunkSize),
    };
  }

  chunkLength(index) {
    return Math.min(this.chunkSize, this.file.size - index * this.chunkSize);
  }

  // Runs `step` again after transient failures, pausing between tries.
  async withRetry(step) {
    for (let attempt = 0; ; attempt++) {
      try {
        return await step();
      } catch (e) {
        if (!(e instanceof TransientError) || this.cancelled || attempt >= RETRY_DELAYS_MS.length) throw e;
        this.setState('uploading', 'connection lost, trying again…');
        await sleep(RETRY_DELAYS_MS[attempt]);
        if (this.cancelled) throw new Error('cancelled');
        this.setState('uploading', 'uploading');
      }
    }
  }

  async run() {
    this.setState('uploading', 'checking…');
    pendingStore.put(this.id, {name: this.file.name, size: this.file.size, lastModified: this.file.lastModified,
      chunkSize: this.chunkSize, dirFullKey: this.dir.fullKey, dirName: this.dir.name});
    const answer = await this.withRetry(() => getJson(ROUTE + '?' + new URLSearchParams(this.params())));
    if (answer.Error) throw new Error(answer.Error);
    const have = new Set(answer.Chunks || []);
    this.doneBytes = [...have].reduce((sum, i) => sum + (i < this.chunkCount ? this.chunkLength(i) : 0), 0);
    this.resumedChunks = have.size;
    this.setState('uploading', have.size ? 'resuming' : 'uploading');
    this.showProgress();
    for (let i = 0; i < this.chunkCount; i++) {
      if (have.has(i)) continue;
      if (this.cancelled) return;
      const result = await this.withRetry(() => this.sendChunk(i));
      if (result.Error) throw new Error(result.Error);
      have.add(i);
      this.inFlight = 0;
      this.doneBytes += this.chunkLength(i);
      this.showProgress();
    }
    if (this.cancelled) return;
    this.setState('uploading', 'saving…');
    const [resource] = await call('MakeResourceForUploadFile',
      [session.token, this.dir.fullKey, this.file.name, this.file.size, this.file.lastModified, this.chunkSize]);
    pendingStore.remove(this.id);
    this.setState('done', 'done');
    this.showProgress();
    this.speed.textContent = '';
    this.manager.finished(this, resource);
  }

  sendChunk(index) {
    const start = index * this.chunkSize;
    const form = new FormData();
    for (const [k, v] of Object.entries(this.params())) form.append(k, v);
    form.append('dstDir', this.dir.fullKey);
    form.append('chunkIndex', String(index));
    form.append('file', this.file.slice(start, start + this.chunkLength(index)), this.file.name);
    return postChunk(form, (loaded) => {
      this.inFlight = Math.min(loaded, this.chunkLength(index));
      this.showProgress();
    }, this.holder);
  }

  async cancel() {
    this.cancelled = true;
    if (this.holder.xhr) this.holder.xhr.abort();
    this.setState('cancelled', 'cancelled');
    pendingStore.remove(this.id);
    try {
      await call('CancelChunkUpload',
        [session.token, this.dir.fullKey, this.file.name, this.file.size, this.file.lastModified, this.chunkSize]);
    } catch (e) {
      this.status.textContent = 'cancelled (' + e.message + ')';
    }
    this.manager.pump();
  }
}

// Keeps the uploads of this page and runs up to MAX_RUNNING at once.
export class UploadManager {
  constructor() {
    this.uploads = [];
    this.list = h('ul', {class: 'uploads'});
    this.pendingList = h('ul', {class: 'pending-uploads'});
    const clear = h('button', {type: 'button', class: 'link', id: 'clear-uploads', text: 'Clear finished',
      on: {click: () => this.clearFinished()}});
    this.panel = h('section', {class: 'upload-panel', attrs: {'aria-label': 'Uploads'}},
      h('div', {class: 'upload-head'}, h('h2', {text: 'Uploads'}), clear), this.pendingList, this.list);
    this.onFinished = () => {};
    this.chooseFiles = () => {};
    window.addEventListener('online', () => this.uploads.filter((u) => u.state === 'paused').forEach((u) => this.start(u)));
  }

  // Adds files for upload into `dir`; a file matching an unfinished upload
  // resumes it where it started, with its chunk size. Without a `dir` (no
  // folder shown yet) only such resumptions are taken.
  add(files, dir) {
    const pending = pendingStore.all();
    for (const file of files) {
      const id = uploadId(file.size, file.lastModified, file.name);
      const old = pending[id];
      if (!old && !dir) continue;
      const active = this.uploads.find((u) => u.id === id && !['done', 'cancelled', 'failed'].includes(u.state));
      if (active) continue;
      const upload = old
        ? new Upload(this, file, {fullKey: old.dirFullKey, name: old.dirName}, old.chunkSize)
        : new Upload(this, file, dir, CHUNK_SIZE);
      this.uploads.push(upload);
      this.list.append(upload.row);
    }
    this.renderPending();
    this.pump();
  }

  clearFinished() {
    const over = ['done', 'cancelled', 'failed'];
    for (const u of this.uploads.filter((x) => over.includes(x.state))) u.row.remove();
    this.uploads = this.uploads.filter((x) => !over.includes(x.state));
  }

  start(upload) {
    upload.setState('queued', 'queued');
    this.pump();
  }

  pump() {
    const running = this.uploads.filter((u) => u.state === 'uploading').length;
    const next = this.uploads.filter((u) => u.state === 'queued').slice(0, Math.max(0, MAX_RUNNING - running));
    for (const upload of next) {
      upload.run().catch((e) => {
        if (upload.cancelled) return;
        if (e instanceof TransientError) upload.setState('paused', 'paused: ' + e.message);
        else upload.setState('failed', 'failed: ' + e.message);
      }).finally(() => this.pump());
    }
  }

  finished(upload, resource) {
    this.onFinished(upload.dir.fullKey, resource);
  }

  // Unfinished uploads of an earlier page: choose the file again to resume.
  renderPending() {
    const active = new Set(this.uploads.map((u) => u.id));
    const items = Object.entries(pendingStore.all()).filter(([id]) => !active.has(id));
    replace(this.pendingList, items.map(([id, meta]) => h('li', {class: 'pending-upload'},
      h('span', {class: 'upload-name', text: meta.name}),
      h('span', {class: 'upload-dir', text: '→ ' + meta.dirName + ' · ' + formatSize(meta.size)}),
      h('span', {class: 'upload-status', text: 'interrupted: choose the file again to resume'}),
      h('span', {class: 'upload-actions'},
        h('button', {type: 'button', text: 'Choose file', on: {click: () => this.chooseFiles()}}),
        h('button', {type: 'button', text: 'Discard', on: {click: () => this.discard(id, meta)}})))));
  }

  async discard(id, meta) {
    pendingStore.remove(id);
    this.renderPending();
    try {
      await call('CancelChunkUpload', [session.token, meta.dirFullKey, meta.name, meta.size, meta.lastModified, meta.chunkSize]);
    } catch (e) {
      // The node drops forgotten uploads' records by itself; nothing to show.
    }
  }
}
