// Judges the project's Realtime Database rules with targaryen, an evaluator of
// Firebase rules written independently of this project, against the table of
// rules_cases.json: reads, writes and multi-location updates of signed-in users.
//
// Usage: node rules_test.js [RULES_FILE]
// targaryen is loaded from the test peers (ORLUNE_PEERS_DIR, default
// ~/.cache/orlune-peers; scripts/deps --peers installs it). Without it the
// test is skipped (exit 77), unless ORLUNE_REQUIRE_PEERS is set.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const util = require('util');

const SKIP = 77;
const rulesFile = process.argv[2] || path.join(__dirname, '..', '..', 'firebase', 'database.rules.json');
const peersDir = process.env.ORLUNE_PEERS_DIR || path.join(os.homedir(), '.cache', 'orlune-peers');

function loadTargaryen() {
  const where = path.join(peersDir, 'node_modules', 'targaryen');
  if (!fs.existsSync(path.join(where, 'package.json'))) {
    const why = `targaryen is not installed in ${peersDir} (scripts/deps --peers)`;
    if (process.env.ORLUNE_REQUIRE_PEERS) {
      console.error(`FAIL: ${why}`);
      process.exit(1);
    }
    console.log(`SKIP: ${why}`);
    process.exit(SKIP);
  }
  console.log(`targaryen ${require(path.join(where, 'package.json')).version}, rules ${rulesFile}`);
  return require(where);
}

const targaryen = loadTargaryen();
const rules = JSON.parse(fs.readFileSync(rulesFile, 'utf8'));
const table = JSON.parse(fs.readFileSync(path.join(__dirname, 'rules_cases.json'), 'utf8'));

const signedIn = uid => (uid ? {uid, provider: 'password'} : null);

// One case on `db`: a read (with its query, if any), a write (null removes)
// or an update, the last a multi-location update as a PATCH sends it.
function run(db, c) {
  const as = db.as(signedIn(c.as));
  if (c.read !== undefined) return as.read(c.read, c.query ? {query: c.query} : undefined);
  if (c.write !== undefined) return as.write(c.write, c.value);
  return as.update(c.update, c.patch);
}

let failures = 0;
function check(name, result, expected) {
  if (result.allowed === expected) {
    console.log(`ok   ${name}: ${expected ? 'allowed' : 'refused'}`);
    return;
  }
  failures += 1;
  console.log(`FAIL ${name}: ${result.allowed ? 'allowed' : 'refused'}, expected otherwise\n${result.info}`);
}

const database = targaryen.database(rules, table.data).with({debug: true});
for (const c of table.cases) check(c.what, run(database, c), c.allowed);

let state = database;
for (const step of table.sequence) {
  const result = run(state, step);
  check(`in turn: ${step.what}`, result, step.allowed);
  if (result.allowed) state = result.newDatabase;
}
const names = state.snapshot('/usernames').val();
if (!util.isDeepStrictEqual(names, table.names_after_sequence)) {
  failures += 1;
  console.log(`FAIL the name index after the sequence is ${JSON.stringify(names)}`);
}

console.log(`${table.cases.length + table.sequence.length} cases, ${failures} failed`);
process.exit(failures ? 1 : 0);
