#pragma once

// Shared pieces of the backend's tests: a store location of either kind, the
// config file, and small JSON requests.

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "PgTestDb.h"
#include "ServerConfig.h"
#include "Store.h"
#include "TestSupport.h"

namespace backend_kit {

// Log lines kept for the test to read.
class Lines {
public:
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        };
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    std::string joined() {
        std::string out;
        for (const auto& l : all()) out += l + "\n";
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};


enum class StoreKind { Sqlite, Postgres };

inline std::string kind_name(const testing::TestParamInfo<StoreKind>& info) {
    return info.param == StoreKind::Sqlite ? "Sqlite" : "Postgres";
}

// A fresh, empty store: a file in a temporary directory, or a new database on
// the test cluster. Call open() from SetUp: a missing cluster skips or fails.
class StoreLocation {
public:
    explicit StoreLocation(StoreKind kind) : kind_(kind) {}
    std::string location;

    // Use as ASSERT_NO_FATAL_FAILURE(loc.prepare()) then `if (IsSkipped()) return;`
    void prepare(const testing_support::TempDir& dir) {
        if (kind_ == StoreKind::Sqlite) {
            location = dir.file("assignments.db");
            return;
        }
        std::string base;
        ORLUNE_PEER_OR_SKIP(base, "ORLUNE_TEST_PG_URL");
        db_ = std::make_unique<pg_test::Database>(base);
        location = db_->url();
    }

private:
    StoreKind kind_;
    std::unique_ptr<pg_test::Database> db_;
};

struct Answer {
    int status = 0;  // 0: no answer
    nlohmann::json body;
};

inline Answer post(httplib::Client& cli, const std::string& path, const std::string& body) {
    auto res = cli.Post(path.c_str(), body, "application/json");
    if (!res) return {};
    Answer a{res->status, nlohmann::json::parse(res->body, nullptr, false)};
    return a;
}

inline std::string user_body(const std::string& user_id) {
    return nlohmann::json{{"userId", user_id}}.dump();
}

inline std::unique_ptr<httplib::Client> client(int port) {
    auto cli = std::make_unique<httplib::Client>("127.0.0.1", port);
    cli->set_connection_timeout(5, 0);
    cli->set_read_timeout(15, 0);
    return cli;
}

inline orlune_server::ServerConfig config_of(const std::string& json_text) {
    return orlune_server::parse_server_config(json_text);
}

}  // namespace backend_kit
