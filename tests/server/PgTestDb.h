#pragma once

// A fresh PostgreSQL database for one test (or one benchmark run) on the
// throwaway cluster that scripts/pg started, dropped again afterwards.

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace pg_test {

// `base` with its database name replaced.
inline std::string with_database(const std::string& base, const std::string& db) {
    const auto scheme = base.find("://");
    const auto slash = base.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    const auto query = base.find('?');
    std::string head = base.substr(
        0, slash == std::string::npos ? (query == std::string::npos ? base.size() : query) : slash);
    std::string tail = query == std::string::npos ? "" : base.substr(query);
    return head + "/" + db + tail;
}

// Runs one statement on `url`; throws with the server's message.
inline void execute(const std::string& url, const std::string& sql) {
    PGconn* c = PQconnectdb(url.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
        std::string msg = PQerrorMessage(c);
        PQfinish(c);
        throw std::runtime_error("cannot connect: " + msg);
    }
    PGresult* r = PQexec(c, sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    std::string msg = PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
    if (!ok) throw std::runtime_error(sql + ": " + msg);
}

class Database {
public:
    explicit Database(const std::string& base_url) : base_(base_url) {
        static std::atomic<int> counter{0};
        name_ = "orlune_t" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        execute(base_, "CREATE DATABASE " + name_);
        url_ = with_database(base_, name_);
    }
    ~Database() {
        try {
            execute(base_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
        } catch (...) {
        }
    }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    const std::string& url() const { return url_; }

private:
    std::string base_;
    std::string name_;
    std::string url_;
};

}  // namespace pg_test
