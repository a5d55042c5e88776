#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace devstack::account_rules {

// What the project's database rules (firebase/database.rules.json) let a
// signed-in user (auth.uid = uid) do: read and write its own record
// users/<uid>, claim usernames/<name> (its record's user_id, lower-cased) and
// release its own old names, never read the name index. The service account
// and the emulator's owner are not bound by them. The rules file and this
// code answer the same table of cases (tests/firebase/rules_cases.json).

using Path = std::vector<std::string>;
using Write = std::pair<Path, nlohmann::json>;  // a path and its new value (null removes it)

bool may_read(const std::string& uid, const Path& path);

// The writes of one request, judged together as one multi-location update:
// `before` is the data before them, `after` the data with all of them done.
bool may_write(const std::string& uid, const std::vector<Write>& writes, const nlohmann::json& before,
               const nlohmann::json& after);

}  // namespace devstack::account_rules
