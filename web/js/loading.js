// The loading page: polls "/api/life" until every part of the node is ready
// and says which parts it still waits for.
import {h, replace} from './dom.js';

const POLL_MS = 1000;

// What each part of the node does, for the waiting list.
const partNames = {
  RawStore: 'the local store',
  GetPeerId: 'the node identity',
  Pubsub: 'the connection to other nodes',
  Repair: 'the replication of your data',
};

async function fetchLife() {
  const res = await fetch('/api/life', {cache: 'no-store'});
  if (!res.ok) throw new Error('status ' + res.status);
  return res.json();
}

function render(view, life, problem) {
  const ready = new Set(life ? life.ReadyParts || [] : []);
  const known = Object.keys(partNames);
  const summary = !life
    ? 'Waiting for the node to answer' + (problem ? ' (' + problem + ')' : '') + '…'
    : `Starting: ${ready.size} of ${life.NumParts} parts ready.`;
  const list = h('ul', {class: 'parts'});
  for (const name of new Set([...known, ...ready])) {
    const ok = ready.has(name);
    list.append(h('li', {class: ok ? 'part ready' : 'part waiting'},
      (ok ? '✓ ' : '… waiting for ') + (partNames[name] || name) + ' (' + name + ')'));
  }
  replace(view, h('section', {class: 'loading'},
    h('h1', {text: 'Starting your drive'}), h('p', {id: 'summary', text: summary}), life ? list : null));
}

// Resolves once the node reports every part ready; shows progress meanwhile.
export async function waitUntilReady(view) {
  let shown = false;
  for (;;) {
    let life = null;
    let problem = '';
    try {
      life = await fetchLife();
      if (life.AllReady) return life;
    } catch (e) {
      problem = e.message;
    }
    render(view, life, problem);
    shown = true;
    await new Promise((r) => setTimeout(r, shown ? POLL_MS : 0));
  }
}
