// Download links and in-page preview of images, audio and video.
import {h, replace} from './dom.js';
import {session} from './session.js';

const kinds = {
  image: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'svg', 'ico', 'avif'],
  audio: ['mp3', 'wav', 'ogg', 'oga', 'm4a', 'aac', 'flac', 'opus'],
  video: ['mp4', 'webm', 'ogv', 'mov', 'm4v', 'mkv'],
};

// "image", "audio", "video" or "" by the name's extension.
export function previewKind(name) {
  const ext = String(name).toLowerCase().split('.').pop();
  for (const [kind, exts] of Object.entries(kinds)) if (exts.includes(ext)) return kind;
  return '';
}

// The download route of a file: the node answers ranges, so browsers can
// resume a download and media can be seeked.
export function fileUrl(resource, dirFullKey) {
  const q = new URLSearchParams({t: session.token, d: dirFullKey, h: resource.hash, n: resource.name});
  return '/api/file?' + q;
}

// Shows `resource` in `panel` (cleared by its close button).
export function showPreview(panel, resource, dirFullKey) {
  const url = fileUrl(resource, dirFullKey);
  const kind = previewKind(resource.name);
  let media;
  if (kind === 'image') media = h('img', {class: 'preview-media', src: url, alt: resource.name});
  else if (kind === 'audio') media = h('audio', {class: 'preview-media', src: url, controls: true, preload: 'metadata'});
  else if (kind === 'video') media = h('video', {class: 'preview-media', src: url, controls: true, preload: 'metadata'});
  else media = h('p', {text: 'No preview for this kind of file.'});
  const close = h('button', {type: 'button', class: 'preview-close', text: 'Close', on: {click: () => hidePreview(panel)}});
  replace(panel,
    h('div', {class: 'preview-head'}, h('h2', {class: 'preview-title', text: resource.name}),
      h('a', {class: 'button', href: url, download: resource.name, text: 'Download'}), close),
    media);
  panel.hidden = false;
}

export function hidePreview(panel) {
  // Stops media first so that its download ends with the preview.
  panel.querySelectorAll('audio, video').forEach((m) => {
    m.pause();
    m.removeAttribute('src');
    m.load();
  });
  replace(panel);
  panel.hidden = true;
}
