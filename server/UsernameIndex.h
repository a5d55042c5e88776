#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

namespace orlune_server {

// The username index usernames/<lower-cased name> = uid, built from the
// records users/<uid>/user_id that predate it.
struct IndexPlan {
    std::map<std::string, std::string> claims;  // entries to write: name -> uid
    struct Left {
        std::string uid;
        std::string user_id;  // as the record holds it
        std::string kept_by;  // the uid that holds the name
    };
    std::vector<Left> left;  // records whose name another account keeps
};

// Names equal ignoring case form a group; a name the index holds already stays
// with its holder, else the account made first (`created_at`, milliseconds;
// unknown counts as newest; ties by uid) keeps it. Records whose user_id is
// empty or no valid name are skipped.
IndexPlan plan_username_index(const nlohmann::json& users, const nlohmann::json& existing,
                              const std::map<std::string, long long>& created_at);
// The uids whose creation time decides a group.
std::vector<std::string> uids_to_date(const nlohmann::json& users, const nlohmann::json& existing);

struct IndexOptions {
    std::string service_account_path;
    std::string database_url;
    std::string identity_toolkit_url = "https://identitytoolkit.googleapis.com";
    std::string project_id;  // empty: the service account's
    long timeout_seconds = 60;
};

// Reads the records and the index, dates the accounts that collide, writes the
// new entries and lists the records left without their name on `out`, one per
// line: "<uid>\t<user_id>\tkept by <uid>". No record is changed. The exit
// status: 0 done, 2 failed (the reason on `err`).
int build_username_index(const IndexOptions& options, std::ostream& out, std::ostream& err);

}  // namespace orlune_server
