// Checks that the running Node.js satisfies the "engines.node" lower bound
// of every package pinned in the given package-lock.json files, and says
// clearly which package needs a newer Node when it does not.
// Usage: node check_node_engines.js LOCKFILE...
'use strict';
const fs = require('fs');

function parse(v) {
  return v.replace(/^v/, '').split('.').map((n) => parseInt(n, 10) || 0);
}

function atLeast(have, want) {
  for (let i = 0; i < 3; i++) {
    if ((have[i] || 0) !== (want[i] || 0)) return (have[i] || 0) > (want[i] || 0);
  }
  return true;
}

const have = parse(process.versions.node);
const problems = [];
for (const file of process.argv.slice(2)) {
  const lock = JSON.parse(fs.readFileSync(file, 'utf8'));
  for (const [path, pkg] of Object.entries(lock.packages || {})) {
    const range = pkg.engines && pkg.engines.node;
    if (!path || typeof range !== 'string') continue;
    // Lower bounds are all our pins use; "*" and other forms pass.
    const m = range.match(/^\s*>=\s*v?(\d+(?:\.\d+){0,2})\s*$/);
    if (m && !atLeast(have, parse(m[1]))) {
      problems.push(`${path.replace(/^node_modules\//, '')}@${pkg.version} needs Node.js ${range} (${file})`);
    }
  }
}
if (problems.length) {
  console.error(`Node.js ${process.versions.node} is too old for the test dependencies:`);
  for (const p of problems) console.error(`  ${p}`);
  console.error('Install a Node.js that satisfies these, or pin older versions of the packages.');
  process.exit(1);
}
