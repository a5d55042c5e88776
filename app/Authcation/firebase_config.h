#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Services/FirebaseAuthClient.h"
#include "Services/FirebaseDatabase.h"

// The process-wide Firebase set-up: the Authentication client `firebase` and
// the database access `db`, made once and shared by every account store.
namespace firebase_config {

// The configuration map: member name and value, in the order Firebase lists them.
using ConfigMap = std::vector<std::pair<std::string, std::string>>;
ConfigMap config_from_environment();

struct Setup {
    ConfigMap config;
    std::shared_ptr<FirebaseAuthClient> firebase;  // null when its set-up failed
    std::string firebase_error;
    std::shared_ptr<FirebaseDatabase> db;  // the database root; null when its set-up failed
    std::string db_error;
};

// Runs the set-up the first time it is called (loads the configuration,
// prints the report and the clients' lines); later calls only return it.
std::shared_ptr<const Setup> initialize();

// The service-account file used when FIREBASE_SERVICE_ACCOUNT_PATH is unset:
// service-account.json in the resource directory (packaged run) or in the
// app directory (development run).
std::string default_service_account_path();

// Tests: forget the set-up so that the next initialize() runs it again.
// `keep_admin` keeps the admin database client, as another set-up in the same
// process would find it.
void reset_for_tests(bool keep_admin = false);

}  // namespace firebase_config
