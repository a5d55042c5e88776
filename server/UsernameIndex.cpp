/*
 * Builds the index from lower-case user names to the uid that owns each, as a command that runs
 * once. build_username_index reads the user records and the present index, asks for creation dates
 * where a name is contested, lets plan_username_index choose the owners, writes the new claims in
 * batches and lists the records that lost. The planning functions work on plain JSON without any
 * network access; Admin does the calls and throws Failure, which ends the run.
 */
#include "UsernameIndex.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <limits>

#include "RelayClient.h"
#include "ServiceAccountToken.h"

namespace orlune_server {

namespace {

using json = nlohmann::json;

constexpr size_t kLookupBatch = 100;  // the Identity Toolkit's limit per lookup
constexpr size_t kWriteBatch = 500;

// From 1 to 64 letters, digits or underscores. The unsigned char parameter matters, since isalnum
// is undefined for negative values.
bool is_name(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    return std::all_of(name.begin(), name.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// name -> [(uid, user_id)], for records with a valid name.
std::map<std::string, std::vector<std::pair<std::string, std::string>>> groups_of(const json& users) {
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> groups;
    // A path without data reads as JSON null, which gives no groups rather than an error.
    if (!users.is_object()) return groups;
    for (const auto& [uid, record] : users.items()) {
        if (!record.is_object()) continue;
        const json& id = record.value("user_id", json());
        if (!id.is_string() || !is_name(id.get<std::string>())) continue;
        // Grouping by the lower-case form makes "Ann" and "ann" rivals for one name, while the
        // spelling in the record is kept for the report.
        groups[lower(id.get<std::string>())].emplace_back(uid, id.get<std::string>());
    }
    return groups;
}

// An empty result means that nobody holds the name, also when the index does not exist yet.
std::string holder(const json& existing, const std::string& name) {
    if (!existing.is_object()) return {};
    auto it = existing.find(name);
    return it != existing.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One call, waited for: the builder is a command that runs once.
RelayResult call_once(RelayCall call) {
    boost::asio::io_context ioc;
    RelayClient client(ioc, 4);
    RelayResult out;
    client.start(std::move(call), [&out](RelayResult r) { out = std::move(r); });
    // run returns once no work is left, so the callback has written to the local out before it is
    // returned.
    ioc.run();
    return out;
}

class Admin {
public:
    explicit Admin(const IndexOptions& o) : o_(o), account_(ServiceAccountToken::load(o.service_account_path)) {}

    std::string project() const { return o_.project_id.empty() ? account_->project_id() : o_.project_id; }

    // A null body sends none. Any status but 200 and any answer that is not JSON throws, so
    // callers handle only good data; a JSON null still passes.
    json database(const std::string& method, const std::string& path, const json& body = nullptr) {
        RelayCall c = base(method, o_.database_url + "/" + path + ".json");
        if (!body.is_null()) c.body = body.dump();
        const RelayResult r = call_once(std::move(c));
        if (r.status != 200) throw Failure(method + " " + path + ": " + describe(r));
        json j = json::parse(r.body, nullptr, false);
        if (j.is_discarded()) throw Failure(method + " " + path + ": the answer is not JSON");
        return j;
    }

    // uid -> createdAt (ms) from the Identity Toolkit's admin lookup.
    std::map<std::string, long long> created_at(const std::vector<std::string>& uids) {
        std::map<std::string, long long> out;
        // 250 uids go out as 100, 100 and 50; an empty list makes no call.
        for (size_t i = 0; i < uids.size(); i += kLookupBatch) {
            const std::vector<std::string> batch(uids.begin() + i,
                                                 uids.begin() + std::min(uids.size(), i + kLookupBatch));
            RelayCall c = base("POST", o_.identity_toolkit_url + "/v1/projects/" + url_encode(project()) +
                                           "/accounts:lookup");
            c.body = json{{"localId", batch}}.dump();
            const RelayResult r = call_once(std::move(c));
            if (r.status != 200) throw Failure("accounts:lookup: " + describe(r));
            const json j = json::parse(r.body, nullptr, false);
            // value throws when the answer is not an object, so a broken reply stops the build
            // instead of passing as "no dates".
            for (const auto& user : j.value("users", json::array())) {
                if (!user.is_object() || !user.value("localId", json()).is_string()) continue;
                const json& at = user.value("createdAt", json());
                try {
                    // The date may come as a string of digits or as a number; a missing one counts
                    // as the latest possible. A string that does not convert leaves the uid out,
                    // which the planner treats the same way.
                    const long long ms = at.is_string() ? std::stoll(at.get<std::string>())
                                         : at.is_number() ? at.get<long long>()
                                                          : std::numeric_limits<long long>::max();
                    out[user["localId"].get<std::string>()] = ms;
                } catch (const std::exception&) {
                }
            }
        }
        return out;
    }

private:
    RelayCall base(const std::string& method, const std::string& url) {
        RelayCall c;
        c.method = method;
        c.url = url;
        // The token is asked for on every request, so a long run can renew it between calls.
        c.headers = {"Authorization: Bearer " + token(), "Content-Type: application/json", "Accept: application/json"};
        c.timeout_seconds = o_.timeout_seconds;
        // 1 GiB, because all user records arrive in a single answer.
        c.max_answer_bytes = size_t(1) << 30;
        return c;
    }

    std::string token() {
        if (auto t = account_->current()) return *t;
        // Built by hand because base itself calls token and would recurse without end.
        RelayCall c;
        c.url = account_->token_uri();
        c.headers = {"Content-Type: application/x-www-form-urlencoded"};
        c.body = account_->exchange_body();
        c.timeout_seconds = o_.timeout_seconds;
        const RelayResult r = call_once(std::move(c));
        if (!account_->take_answer(r.status, r.body)) throw Failure("the token exchange failed: " + describe(r));
        return *account_->current();
    }

    static std::string describe(const RelayResult& r) {
        if (r.status) return "HTTP " + std::to_string(r.status);
        return r.error.empty() ? std::string("no answer") : r.error;
    }

    // Only a reference, so the options must outlive the Admin.
    const IndexOptions& o_;
    std::unique_ptr<ServiceAccountToken> account_;
};

}  // namespace

std::vector<std::string> uids_to_date(const json& users, const json& existing) {
    std::vector<std::string> uids;
    for (const auto& [name, members] : groups_of(users)) {
        // A date matters only when at least two records want a name that nobody holds, which keeps
        // the lookups few.
        if (members.size() < 2 || !holder(existing, name).empty()) continue;
        for (const auto& m : members) uids.push_back(m.first);
    }
    return uids;
}

IndexPlan plan_username_index(const json& users, const json& existing,
                              const std::map<std::string, long long>& created_at) {
    IndexPlan plan;
    auto age = [&](const std::string& uid) {
        auto it = created_at.find(uid);
        return it == created_at.end() ? std::numeric_limits<long long>::max() : it->second;
    };
    for (const auto& [name, members] : groups_of(users)) {
        // An existing holder is never replaced, even if none of the members is that uid; then all
        // of them land in left.
        std::string keeper = holder(existing, name);
        if (keeper.empty()) {
            // The oldest account wins and equal or unknown dates fall back to the smaller uid, so
            // the result is repeatable. With u1 created at 2000 and u2 at 1500, u2 gets the claim
            // and u1 is listed as left. Groups are never empty, so the iterator can be
            // dereferenced.
            keeper = std::min_element(members.begin(), members.end(), [&](const auto& a, const auto& b) {
                         return std::make_pair(age(a.first), a.first) < std::make_pair(age(b.first), b.first);
                     })->first;
            plan.claims[name] = keeper;
        }
        for (const auto& [uid, user_id] : members)
            if (uid != keeper) plan.left.push_back({uid, user_id, keeper});
    }
    return plan;
}

int build_username_index(const IndexOptions& options, std::ostream& out, std::ostream& err) {
    try {
        Admin admin(options);
        const json users = admin.database("GET", "users");
        const json existing = admin.database("GET", "usernames");
        const auto uids = uids_to_date(users, existing);
        const IndexPlan plan = plan_username_index(users, existing, admin.created_at(uids));
        json batch = json::object();
        for (auto it = plan.claims.begin(); it != plan.claims.end();) {
            batch[it->first] = it->second;
            // The iterator moves on here, after its entry was copied, and the last entry flushes
            // the remainder: 1200 names go out as 500, 500 and 200, and no claims means no write.
            // If a later batch fails, earlier ones stay, and the next run reads them as existing
            // holders.
            if (++it == plan.claims.end() || batch.size() == kWriteBatch) {
                admin.database("PATCH", "usernames", batch);
                batch = json::object();
            }
        }
        // Printed only after all writes succeeded. The list goes to out and the summary to err, so
        // the list can be piped on its own.
        for (const auto& l : plan.left) out << l.uid << "\t" << l.user_id << "\tkept by " << l.kept_by << "\n";
        out.flush();
        err << "orlune-backend: username index: " << plan.claims.size() << " names added, " << plan.left.size()
            << " records left without their name" << std::endl;
        return 0;
    } catch (const std::exception& e) {
        err << "orlune-backend: --build-username-index: " << e.what() << std::endl;
        return 2;
    }
}

}  // namespace orlune_server
