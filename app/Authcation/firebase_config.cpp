/*
 * Builds the one Firebase set-up of the process and caches it behind a mutex. A set-up run reads
 * the configuration, makes the Authentication client, then reaches the database in one of two
 * ways: with the signed-in user's token in gateway mode, or through the admin client otherwise.
 * The two halves fail separately, each leaving a null pointer and an error text in the result, so
 * one can work without the other. A failed result is cached like a good one, and later calls
 * return it without trying again.
 */
#include "Authcation/firebase_config.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "Core/Log.h"
#include "Core/Settings.h"
#include "Core/env_loader.h"
#include "Services/ServiceAccount.h"
#include "Services/SignedInSession.h"

namespace firebase_config {
namespace {

// The admin database client of this process: once made, it stays, as the
// admin SDKs keep their default app.
struct AdminClient {
    std::shared_ptr<ServiceAccount> credentials;  // null with the emulator
    std::string database_url;
    std::string emulator_host;
};

// Guards both variables below. It is held for the whole of run(), and it isn't recursive, so
// nothing run() calls may call initialize() or reset_for_tests().
std::mutex g_mutex;
std::shared_ptr<const Setup> g_setup;
// Kept apart from g_setup so that it can outlive a reset of the set-up. It is filled only on
// success: after a failed attempt it stays empty and the next run tries again.
std::optional<AdminClient> g_admin;

const std::pair<const char*, const char*> kConfigEntries[] = {
    {"apiKey", "FIREBASE_API_KEY"},
    {"authDomain", "FIREBASE_AUTH_DOMAIN"},
    {"databaseURL", "FIREBASE_DATABASE_URL"},
    {"projectId", "FIREBASE_PROJECT_ID"},
    {"storageBucket", "FIREBASE_STORAGE_BUCKET"},
    {"messagingSenderId", "FIREBASE_MESSAGING_SENDER_ID"},
    {"appId", "FIREBASE_APP_ID"},
};

// An absent member and one with an empty value both give an empty string, so callers can't tell
// them apart.
std::string member(const ConfigMap& config, const std::string& name) {
    for (const auto& [k, v] : config)
        if (k == name) return v;
    return {};
}

// Why an emulator setting is not "host:port", or nothing when it is (or is empty).
std::optional<std::string> host_port_problem(const char* entry, const std::string& value) {
    // Empty means that no emulator is wanted, which is valid and differs from a malformed value.
    if (value.empty()) return std::nullopt;
    const std::string bad = std::string(entry) + " must be host:port";
    std::string host, port;
    // An IPv6 host has to be in brackets, since its own colons would hide where the port starts.
    // "[::1]:9099" has its bracket at index 4, giving host "::1" and port "9099".
    if (value[0] == '[') {
        const auto close = value.find(']');
        if (close == std::string::npos || close + 1 >= value.size() || value[close + 1] != ':') return bad;
        host = value.substr(1, close - 1);
        port = value.substr(close + 2);
        for (unsigned char c : host)
            if (!std::isxdigit(c) && c != ':' && c != '.') return bad;
    } else {
        // Splits at the last colon, so "localhost:9099" gives "localhost" and "9099". A bare
        // "::1:9099" leaves "::1" as the host, which the character check below turns down.
        const auto colon = value.rfind(':');
        if (colon == std::string::npos) return bad;
        host = value.substr(0, colon);
        port = value.substr(colon + 1);
        for (unsigned char c : host)
            if (!std::isalnum(c) && c != '.' && c != '-') return bad;
    }
    // The limit of five digits also keeps the number well inside what atol can hold. "99999"
    // passes here and is refused by the range check.
    if (host.empty() || port.empty() || port.size() > 5) return bad;
    for (unsigned char c : port)
        if (!std::isdigit(c)) return bad;
    const long n = std::atol(port.c_str());
    if (n < 1 || n > 65535) return bad;
    return std::nullopt;
}

bool is_http_address(const std::string& url) {
    return (url.rfind("https://", 0) == 0 && url.size() > 8) ||
           (url.rfind("http://", 0) == 0 && url.size() > 7);
}

// Keeps `db` as the database root unless it names no database, and says which.
void set_reference(Setup& s, std::shared_ptr<FirebaseDatabase> db, std::string ref_error) {
    // The namespace matters only with the emulator here. A client without one is dropped, and s.db
    // stays null.
    if (ref_error.empty() && db && db->uses_emulator() && db->namespace_name().empty())
        ref_error = "the database address (databaseURL) names no database";
    if (ref_error.empty()) {
        s.db = std::move(db);
        out::console("Firebase Realtime Database reference set.");
        return;
    }
    // The first error wins. When the admin client failed earlier, its cause stays in db_error, and
    // the more general message that follows from it goes to the console only.
    if (s.db_error.empty()) s.db_error = ref_error;
    out::console("Error setting Firebase Realtime Database reference: " + ref_error);
}

Setup run() {
    load_environment();

    Setup s;
    s.config = config_from_environment();
    // The report says whether each value is present and never prints the value, which keeps the
    // keys out of the console.
    out::console("Firebase Config:");
    for (const auto& [key, value] : s.config)
        out::console(key + (value.empty() ? ": Missing or not loaded" : ": Loaded"));

    // A malformed emulator setting stops the Authentication client instead of being ignored,
    // because going on without it would send test traffic to the real service. The database part
    // below still runs.
    const std::string auth_emulator = settings::env(settings::kFirebaseAuthEmulatorHost).value_or("");
    if (auto problem = host_port_problem(settings::kFirebaseAuthEmulatorHost, auth_emulator)) {
        s.firebase_error = *problem;
        out::console("Error initializing Firebase Authentication: " + s.firebase_error);
    } else {
        s.firebase = std::make_shared<FirebaseAuthClient>(member(s.config, "apiKey"), auth_emulator);
        out::console("Firebase Authentication initialized successfully.");
    }

    // Gateway mode: no service account at all; the records are reached with
    // the signed-in user's own ID token, under the database rules.
    if (settings::gateway().on) {
        const std::string db_emulator = settings::env(settings::kFirebaseDatabaseEmulatorHost).value_or("");
        std::string ref_error;
        if (auto problem = host_port_problem(settings::kFirebaseDatabaseEmulatorHost, db_emulator))
            ref_error = *problem;
        else if (!is_http_address(member(s.config, "databaseURL")))
            ref_error = "the database address (databaseURL) is not an http(s) address";
        out::console("Firebase Admin SDK not used: records are reached with the signed-in user's ID token.");
        std::shared_ptr<FirebaseDatabase> db;
        // The client gets a function that asks the session for its token at the time of the call,
        // not a token read now, so the set-up doesn't depend on who is signed in while it runs.
        if (ref_error.empty())
            db = FirebaseDatabase::create_for_user(
                member(s.config, "databaseURL"), [] { return SignedInSession::instance().id_token(); }, db_emulator);
        set_reference(s, std::move(db), ref_error);
        // Returns before g_admin is touched, so gateway mode neither makes nor reuses an admin
        // client.
        return s;
    }

    std::string path = settings::env("FIREBASE_SERVICE_ACCOUNT_PATH").value_or("");
    if (path.empty()) path = default_service_account_path();
    // A service-account path the user gave but that cannot be used stops here:
    // the default path would be another account's file.
    const std::string abs_problem = service_account_abs_problem();

    // An admin client that already exists keeps the address, credentials and emulator it was made
    // with, even if the configuration has changed since. The service-account path and its problem
    // text have no effect then.
    if (!g_admin) {
        const std::string db_emulator = settings::env(settings::kFirebaseDatabaseEmulatorHost).value_or("");
        std::string error;
        std::shared_ptr<ServiceAccount> credentials;
        if (!abs_problem.empty()) {
            error = abs_problem;
        } else if (auto problem = host_port_problem(settings::kFirebaseDatabaseEmulatorHost, db_emulator)) {
            error = *problem;
        } else if (db_emulator.empty()) {
            // The emulator takes the "owner" credential; the service needs the key file.
            auto account = ServiceAccount::from_file(path);
            if (account.ok())
                credentials = account.value();
            else
                error = account.error().describe();
        }
        // With an emulator, credentials are still null here and that is not an error.
        if (error.empty()) {
            g_admin = AdminClient{credentials, member(s.config, "databaseURL"), db_emulator};
            out::console("Firebase Admin SDK initialized successfully.");
        } else {
            s.db_error = error;
            out::console("Error initializing Firebase Admin SDK: " + error);
        }
    } else {
        out::console("Firebase Admin SDK already initialized.");
    }

    // From here on the address comes from g_admin and not from s.config, so a kept client goes on
    // using its own database.
    std::string ref_error;
    std::shared_ptr<FirebaseDatabase> db;
    if (!g_admin) {
        ref_error = "the admin database client is not initialized";
    } else if (g_admin->database_url.empty()) {
        ref_error = "no database address is configured (databaseURL)";
    } else if (!is_http_address(g_admin->database_url)) {
        ref_error = "the database address (databaseURL) is not an http(s) address";
    } else {
        db = FirebaseDatabase::create(g_admin->database_url, g_admin->credentials, g_admin->emulator_host);
    }
    set_reference(s, std::move(db), ref_error);
    return s;
}

}  // namespace

ConfigMap config_from_environment() {
    ConfigMap map;
    for (const auto& [key, entry] : kConfigEntries) map.emplace_back(key, settings::env(entry).value_or(""));
    return map;
}

// Only builds the path; whether the file exists shows when it is read.
std::string default_service_account_path() {
    const RunLocation where = detect_run_location();
    const std::filesystem::path dir = where.packaged ? where.resource_dir : where.app_dir;
    return (dir / "service-account.json").string();
}

std::shared_ptr<const Setup> initialize() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Callers share one constant object, so they can read it without the lock.
    if (!g_setup) g_setup = std::make_shared<const Setup>(run());
    return g_setup;
}

void reset_for_tests(bool keep_admin) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Drops only this reference: a caller that still holds the old set-up can go on using it.
    g_setup.reset();
    if (!keep_admin) g_admin.reset();
}

}  // namespace firebase_config
