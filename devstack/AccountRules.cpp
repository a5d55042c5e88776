#include "devstack/AccountRules.h"

#include <cmath>

#include "devstack/FakeFirebaseDatabase.h"

namespace devstack::account_rules {
namespace {

using nlohmann::json;

json value_at(const json& root, const Path& path) {
    const json* node = FakeFirebaseDatabase::find(root, path);
    return node ? *node : json(nullptr);
}

// As the rules' toLowerCase() on the names they accept (ASCII letters, digits, underscores).
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool is_username(const json& v) {
    if (!v.is_string() || v.get_ref<const std::string&>().empty()) return false;
    for (char c : v.get_ref<const std::string&>())
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

json holder(const json& data, const std::string& name) { return value_at(data, {"usernames", name}); }

// users/$uid ".write": a record that changes or drops its name must let go
// of the old one in the same write (unless only its letter case changed).
bool old_name_released(const std::string& uid, const json& before, const json& after) {
    const json old = value_at(before, {"users", uid, "user_id"});
    if (!is_username(old)) return true;
    const json now = value_at(after, {"users", uid, "user_id"});
    const std::string old_key = lower(old.get<std::string>());
    if (now.is_string() && lower(now.get<std::string>()) == old_key) return true;
    return holder(after, old_key) != json(uid);
}

// The members' ".validate" rules.
bool valid_member(const std::string& uid, const std::string& member, const json& v, const json& after) {
    if (member == "email" || member == "first_name" || member == "last_name") return v.is_string();
    if (member == "age")
        return v.is_number() && v.get<double>() >= 0 && std::floor(v.get<double>()) == v.get<double>();
    if (member == "user_id")
        return v.is_string() && (v.get_ref<const std::string&>().empty() ||
                                 (is_username(v) && holder(after, lower(v.get<std::string>())) == json(uid)));
    return true;
}

// ".validate" of the record (an object) and of the members the write reaches.
bool valid_record(const std::string& uid, const Path& written, const json& after) {
    const json record = value_at(after, {"users", uid});
    if (record.is_null()) return true;
    if (!record.is_object()) return false;
    for (const auto& [member, v] : record.items())
        if ((written.size() == 2 || written[2] == member) && !valid_member(uid, member, v, after))
            return false;
    return true;
}

// usernames/$name ".write": a name is claimed for oneself, only while free,
// and only as the name the record shows after the write; it is released
// only by its holder, and only when the record no longer shows it.
bool may_write_name(const std::string& uid, const std::string& name, const json& before, const json& after) {
    const json me(uid);
    const json old = holder(before, name);
    const json now = holder(after, name);
    const json shown = value_at(after, {"users", uid, "user_id"});
    const bool record_shows_it = shown.is_string() && lower(shown.get<std::string>()) == name;
    return (now.is_null() || now == me) && (old == me || (old.is_null() && !now.is_null())) &&
           (!now.is_null()) == record_shows_it;
}

bool may_write_one(const std::string& uid, const Path& path, const json& before, const json& after) {
    if (path.size() < 2) return false;
    if (path[0] == "users")
        return path[1] == uid && old_name_released(uid, before, after) && valid_record(uid, path, after);
    if (path[0] == "usernames") return may_write_name(uid, path[1], before, after);
    return false;
}

}  // namespace

bool may_read(const std::string& uid, const Path& path) {
    return path.size() >= 2 && path[0] == "users" && path[1] == uid;
}

bool may_write(const std::string& uid, const std::vector<Write>& writes, const json& before,
               const json& after) {
    for (const auto& [path, value] : writes)
        if (!may_write_one(uid, path, before, after)) return false;
    return true;
}

}  // namespace devstack::account_rules
