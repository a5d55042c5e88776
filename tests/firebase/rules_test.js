// Judges the project's Realtime Database rules with targaryen, an evaluator of
// Firebase rules written independently of this project, against a table of
// reads, writes and multi-location updates as signed-in users make them.
//
// Usage: node rules_test.js [RULES_FILE]
// targaryen is loaded from the test peers (ORLUNE_PEERS_DIR, default
// ~/.cache/orlune-peers; scripts/deps --peers installs it). Without it the
// test is skipped (exit 77), unless ORLUNE_REQUIRE_PEERS is set.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');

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

const record = (email, userId, more) =>
  Object.assign({email, user_id: userId, first_name: '', last_name: ''}, more || {});

// alice holds her name; carol has not chosen one (a record made at first
// sign-in); dave's name predates the index and was never claimed; eve lost
// "alice" to the older account when the index was built; frank still holds a
// name his record no longer shows. bob has no record yet.
const data = {
  users: {
    alice: record('alice@orlune.test', 'Alice', {first_name: 'Alice', last_name: 'Liddell', age: 30}),
    carol: record('carol@orlune.test', ''),
    dave: record('dave@orlune.test', 'Dave'),
    eve: record('eve@orlune.test', 'ALICE'),
    frank: record('frank@orlune.test', 'Frank')
  },
  usernames: {alice: 'alice', frank: 'frank', frankie: 'frank'}
};

const me = uid => (uid ? {uid, provider: 'password'} : null);

// Each case runs on `data`: read(path[, query]), write(path, value) or
// update(path, patch), the last being a multi-location update as a PATCH
// on a common parent sends it.
const cases = [
  // Reading
  ['reads its own record', 'alice', 'read', '/users/alice', undefined, true],
  ['reads a member of its own record', 'alice', 'read', '/users/alice/email', undefined, true],
  ["reads another's record", 'bob', 'read', '/users/alice', undefined, false],
  ['reads a record without signing in', null, 'read', '/users/alice', undefined, false],
  ['reads every record', 'alice', 'read', '/users', undefined, false],
  ['looks up records by email', 'alice', 'read', '/users', {orderByChild: 'email', equalTo: 'alice@orlune.test'}, false],
  ['reads the name index', 'alice', 'read', '/usernames', undefined, false],
  ['reads its own entry of the name index', 'alice', 'read', '/usernames/alice', undefined, false],
  ['reads the whole database', 'alice', 'read', '/', undefined, false],

  // Writing records
  ['makes its first-sign-in record', 'bob', 'write', '/users/bob', record('bob@orlune.test', ''), true],
  ['updates members of its own record', 'alice', 'update', '/users/alice', {first_name: 'Al', age: null}, true],
  ["writes another's record", 'bob', 'write', '/users/alice/first_name', 'Mallory', false],
  ['writes a record without signing in', null, 'write', '/users/bob', record('bob@orlune.test', ''), false],
  ['writes every record', 'alice', 'write', '/users', {alice: data.users.alice}, false],
  ['writes a record that is no object', 'bob', 'write', '/users/bob', 'bob', false],
  ['writes an age with a fraction', 'alice', 'write', '/users/alice/age', 30.5, false],
  ['writes a negative age', 'alice', 'write', '/users/alice/age', -1, false],
  ['writes an age as text', 'alice', 'write', '/users/alice/age', '30', false],
  ['writes a first name that is no text', 'alice', 'write', '/users/alice/first_name', 7, false],
  ['edits a record whose name was never claimed', 'dave', 'update', '/users/dave', {first_name: 'D'}, true],
  ['edits a record whose name another account holds', 'eve', 'update', '/users/eve', {last_name: 'E'}, true],

  // Claiming names
  ['user_id without its claim', 'bob', 'write', '/users/bob', record('bob@orlune.test', 'Bob'), false],
  ['user_id whose claim another account holds', 'eve', 'write', '/users/eve/user_id', 'Alice', false],
  ['creates its record and claims a free name in one update', 'bob', 'update', '/',
    {'users/bob': record('bob@orlune.test', 'Bob'), 'usernames/bob': 'bob'}, true],
  ['claims a free name with its user_id', 'carol', 'update', '/',
    {'users/carol/user_id': 'Carol', 'usernames/carol': 'carol'}, true],
  ['claims a free name its record does not show', 'carol', 'write', '/usernames/carol', 'carol', false],
  ['claims a free name for another account', 'carol', 'update', '/',
    {'users/carol/user_id': 'Carol', 'usernames/carol': 'bob'}, false],
  ['claims a name taken in another case', 'carol', 'update', '/',
    {'users/carol/user_id': 'ALICE', 'usernames/alice': 'carol'}, false],
  ['claims a name under a key that is not lower-cased', 'carol', 'update', '/',
    {'users/carol/user_id': 'Carol', 'usernames/Carol': 'carol'}, false],
  ['claims a name that is no username', 'carol', 'update', '/',
    {'users/carol/user_id': 'car ol', 'usernames/car ol': 'carol'}, false],
  ['claims a name without signing in', null, 'write', '/usernames/nobody', 'nobody', false],
  ['writes the whole name index', 'alice', 'write', '/usernames', {alice: 'alice'}, false],
  ['renames, releasing the old name', 'alice', 'update', '/',
    {'users/alice/user_id': 'Alicia', 'usernames/alicia': 'alice', 'usernames/alice': null}, true],
  ['renames, keeping the old name too', 'alice', 'update', '/',
    {'users/alice/user_id': 'Alicia', 'usernames/alicia': 'alice'}, false],
  ['changes only the letter case of its name', 'alice', 'write', '/users/alice/user_id', 'ALICE', true],
  ['claims its own name again', 'alice', 'update', '/',
    {'users/alice/user_id': 'alice', 'usernames/alice': 'alice'}, true],
  ['renames a record whose name was never claimed', 'dave', 'update', '/',
    {'users/dave/user_id': 'David', 'usernames/david': 'dave'}, true],

  // Releasing names
  ['clears its name, releasing it', 'alice', 'update', '/', {'users/alice/user_id': '', 'usernames/alice': null}, true],
  ['clears its name, keeping the claim', 'alice', 'write', '/users/alice/user_id', '', false],
  ['deletes its record, releasing its name', 'alice', 'update', '/', {'users/alice': null, 'usernames/alice': null}, true],
  ['deletes its record, keeping the claim', 'alice', 'write', '/users/alice', null, false],
  ["releases another's name", 'bob', 'write', '/usernames/alice', null, false],
  ['releases the name its record still shows', 'alice', 'write', '/usernames/alice', null, false],
  ['releases an own name its record no longer shows', 'frank', 'write', '/usernames/frankie', null, true],
  ['releases a free name', 'bob', 'write', '/usernames/nobody', null, false]
];

// Steps on one database, each on what the allowed steps before it left:
// two accounts after one name, renames and a rename back.
const sequence = [
  ['bob signs up as Zed', 'bob', {'users/bob': record('bob@orlune.test', 'Zed'), 'usernames/zed': 'bob'}, true],
  ['carol wants ZED too', 'carol', {'users/carol/user_id': 'ZED', 'usernames/zed': 'carol'}, false],
  ['bob renames to Zeb', 'bob', {'users/bob/user_id': 'Zeb', 'usernames/zeb': 'bob', 'usernames/zed': null}, true],
  ['carol now takes ZED', 'carol', {'users/carol/user_id': 'ZED', 'usernames/zed': 'carol'}, true],
  ['bob cannot rename back', 'bob', {'users/bob/user_id': 'Zed', 'usernames/zed': 'bob', 'usernames/zeb': null}, false],
  ['bob renames back in his own case only', 'bob', {'users/bob/user_id': 'zeb'}, true]
];

const database = targaryen.database(rules, data).with({debug: true});
let failures = 0;
function check(name, result, expected) {
  if (result.allowed === expected) {
    console.log(`ok   ${name}: ${expected ? 'allowed' : 'refused'}`);
    return;
  }
  failures += 1;
  console.log(`FAIL ${name}: ${result.allowed ? 'allowed' : 'refused'}, expected otherwise\n${result.info}`);
}

for (const [name, uid, op, where, arg, expected] of cases) {
  const db = database.as(me(uid));
  let result;
  if (op === 'read') result = db.read(where, arg ? {query: arg} : undefined);
  else if (op === 'write') result = db.write(where, arg);
  else result = db.update(where, arg);
  check(name, result, expected);
}

let state = database;
for (const [name, uid, patch, expected] of sequence) {
  const result = state.as(me(uid)).update('/', patch);
  check(`in turn: ${name}`, result, expected);
  if (result.allowed) state = result.newDatabase;
}
const names = state.root.usernames.$value();
const wanted = {alice: 'alice', frank: 'frank', frankie: 'frank', zeb: 'bob', zed: 'carol'};
if (JSON.stringify(names) !== JSON.stringify(wanted)) {
  failures += 1;
  console.log(`FAIL the name index after the steps is ${JSON.stringify(names)}`);
}

console.log(`${cases.length + sequence.length} cases, ${failures} failed`);
process.exit(failures ? 1 : 0);
