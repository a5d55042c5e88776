// The app's records in gateway mode, end to end: the app's own account store
// (FirebaseAuth) against the Firebase stand-ins bound by the database rules,
// and the backend's username sign-in. Sign up, claim, rename, rename back,
// two clients racing for one name, sign in by username.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Authcation/FirebaseAuth.h"
#include "Authcation/firebase_config.h"
#include "BackendService.h"
#include "FirebaseWorld.h"
#include "ServiceAccountToken.h"
#include "Services/HttpClient.h"
#include "Services/SignedInSession.h"
#include "Store.h"
#include "TestSupport.h"

namespace {

using namespace orlune_server;
using firebase_world::World;
using json = nlohmann::json;
using Claim = FirebaseAuth::Claim;

class RecordsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = open_store(dir_.file("assignments.db"));
        ServiceOptions o;
        o.log = [](const std::string&) {};
        o.sign_in.account = ServiceAccountToken::load(world_.service_account);
        o.sign_in.database_url = world_.db.base_url();
        o.sign_in.identity_toolkit_url = world_.identity_toolkit_url();
        o.sign_in.api_key = firebase_world::kApiKey;
        backend_ = std::make_unique<BackendService>(*store_, o);
        ASSERT_TRUE(backend_->bind("127.0.0.1", 0));
        backend_->start();

        env_.set("FIREBASE_API_KEY", firebase_world::kApiKey);
        env_.set("FIREBASE_PROJECT_ID", world_.auth.project_id());
        env_.set("FIREBASE_DATABASE_URL", world_.db.emulator_database_url());
        env_.set("FIREBASE_AUTH_EMULATOR_HOST", world_.auth.emulator_host());
        env_.set("FIREBASE_DATABASE_EMULATOR_HOST", world_.db.emulator_host());
        env_.set("ORLUNE_GATEWAY_URL", "http://127.0.0.1:" + std::to_string(backend_->port()));
        // No service account anywhere the app could look.
        env_.set("FIREBASE_SERVICE_ACCOUNT_PATH", dir_.file("no-such-file.json"));
        env_.unset("FIREBASE_SERVICE_ACCOUNT_ABS");
        firebase_config::reset_for_tests();
        store = std::make_unique<FirebaseAuth>();
        world_.db.clear_requests();
    }
    void TearDown() override {
        SignedInSession::instance().end();
        store.reset();
        firebase_config::reset_for_tests();
        HttpClient::close_connections();
        // Every request of the app (the emulator form, ?ns=) to the database
        // carried the user's own token, never "owner"; the backend's carry its account's.
        for (const auto& r : world_.db.requests()) {
            if (r.param("ns").empty()) continue;
            EXPECT_FALSE(r.param("auth").empty()) << r.method << " " << r.path;
            EXPECT_EQ(r.header("Authorization"), "") << r.method << " " << r.path;
        }
    }

    // A new account as account creation makes it; gives its uid.
    std::string sign_up(const std::string& email, const std::string& username, Claim expect = Claim::Done) {
        std::string code;
        const auto made = store->create_user(email, "s3cret-pass", &code);
        EXPECT_TRUE(made) << code;
        if (!made) return {};
        const std::string uid = made->at("localId").get<std::string>();
        const json record = {{"email", email}, {"user_id", username}, {"first_name", "F"}, {"last_name", "L"}};
        EXPECT_EQ(store->write_claiming(uid, record, true, "").claim, expect) << username;
        return uid;
    }
    Claim rename(const std::string& uid, const std::string& to, const std::string& from) {
        return store->write_claiming(uid, json{{"user_id", to}, {"first_name", "F2"}}, false, from).claim;
    }
    json index() { return world_.db.data("usernames"); }
    json record(const std::string& uid) { return world_.db.data("users/" + uid); }

    World world_;
    testing_support::TempDir dir_;
    testing_support::EnvGuard env_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<BackendService> backend_;
    std::unique_ptr<FirebaseAuth> store;
};

TEST_F(RecordsEndToEnd, SignUpRenameRenameBackAndSignInByUsername) {
    ASSERT_TRUE(store->records_by_id_token());
    const std::string neo = sign_up("neo@example.com", "Neo");
    EXPECT_EQ(record(neo)["user_id"], "Neo");
    EXPECT_EQ(index(), (json{{"neo", neo}}));

    // A name taken in another case is refused, and nothing of the record is written.
    std::string code;
    const auto second = store->create_user("trin@example.com", "s3cret-pass", &code);
    ASSERT_TRUE(second);
    const std::string trin = second->at("localId").get<std::string>();
    const json attempt = {{"email", "trin@example.com"}, {"user_id", "NEO"}, {"first_name", ""}, {"last_name", ""}};
    EXPECT_EQ(store->write_claiming(trin, attempt, true, "").claim, Claim::Taken);
    EXPECT_TRUE(record(trin).is_null());
    json other = attempt;
    other["user_id"] = "Trinity";
    EXPECT_EQ(store->write_claiming(trin, other, true, "").claim, Claim::Done);

    // The same email again: Identity Toolkit's EMAIL_EXISTS, not a read of the records.
    EXPECT_FALSE(store->create_user("neo@example.com", "s3cret-pass", &code));
    EXPECT_EQ(code, "EMAIL_EXISTS");

    // Neo signs in (by email) and renames: the new name claimed, the old released, in one write.
    ASSERT_TRUE(store->login_user("neo@example.com", "s3cret-pass"));
    EXPECT_EQ(rename(neo, "Morpheus", "Neo"), Claim::Done);
    EXPECT_EQ(index(), (json{{"morpheus", neo}, {"trinity", trin}}));
    EXPECT_EQ(record(neo)["user_id"], "Morpheus");
    EXPECT_EQ(record(neo)["first_name"], "F2");
    EXPECT_EQ(rename(neo, "TRINITY", "Morpheus"), Claim::Taken);
    EXPECT_EQ(record(neo)["user_id"], "Morpheus");
    EXPECT_EQ(rename(neo, "neo", "Morpheus"), Claim::Done);
    EXPECT_EQ(index(), (json{{"neo", neo}, {"trinity", trin}}));
    // Only the letter case changes: the entry stays.
    EXPECT_EQ(rename(neo, "NEO", "neo"), Claim::Done);
    EXPECT_EQ(index(), (json{{"neo", neo}, {"trinity", trin}}));
    // Another's record is out of reach.
    EXPECT_EQ(rename(trin, "Smith", "Trinity"), Claim::Taken);
    EXPECT_EQ(record(trin)["user_id"], "Trinity");

    // Username sign-in goes through the gateway, in any letter case.
    SignedInSession::instance().end();
    const auto in = store->login_with_username("nEo", "s3cret-pass");
    ASSERT_TRUE(in);
    EXPECT_EQ(in->at("user_id"), neo);
    EXPECT_EQ(SignedInSession::instance().tokens()->uid, neo);
    bool throttled = true;
    EXPECT_FALSE(store->login_with_username("neo", "wrong-pass", &throttled));
    EXPECT_FALSE(throttled);
    EXPECT_FALSE(store->login_with_username("morpheus", "s3cret-pass"));  // released
}

TEST_F(RecordsEndToEnd, AnAccountWithoutARecordGetsOneAtItsFirstSignInWithItsOwnToken) {
    const std::string uid = world_.auth.add_user("late@example.com", "s3cret-pass", true);
    const auto in = store->login_user("late@example.com", "s3cret-pass");
    ASSERT_TRUE(in);
    EXPECT_EQ(record(uid), (json{{"email", "late@example.com"}, {"first_name", ""}, {"last_name", ""}, {"user_id", ""}}));
    // A name from before the index is claimed at its first save.
    world_.db.set_data("users/" + uid + "/user_id", "Legacy");
    EXPECT_EQ(rename(uid, "Legacy", "Legacy"), Claim::Done);
    EXPECT_EQ(index(), (json{{"legacy", uid}}));
}

TEST_F(RecordsEndToEnd, TwoClientsRacingForOneNameOneWins) {
    const std::string a = world_.auth.add_user("a@example.com", "s3cret-pass", true);
    const std::string b = world_.auth.add_user("b@example.com", "s3cret-pass", true);
    const std::string db_url = world_.db.emulator_database_url();
    const std::string host = world_.db.emulator_host();
    for (int round = 0; round < 5; ++round) {
        const std::string name = "Oracle" + std::to_string(round);
        std::vector<Claim> outcomes(2);
        std::vector<std::thread> racers;
        const std::string uids[] = {a, b};
        for (int i = 0; i < 2; ++i) {
            racers.emplace_back([&, i] {
                const std::string token = world_.auth.id_token_for(uids[i]);
                auto db = FirebaseDatabase::create_for_user(db_url, [token] { return token; }, host);
                const json rec = {{"email", "x@example.com"}, {"user_id", name}};
                outcomes[i] = FirebaseAuth::write_claiming(*db, uids[i], rec, true, "").claim;
            });
        }
        for (auto& t : racers) t.join();
        ASSERT_NE(outcomes[0], outcomes[1]) << name;
        const std::string winner = outcomes[0] == Claim::Done ? a : b;
        const std::string loser = winner == a ? b : a;
        EXPECT_EQ(index()[FirebaseAuth::index_name(name)], winner);
        EXPECT_EQ(record(winner)["user_id"], name);
        EXPECT_NE(record(loser)["user_id"], name);
        // Each releases its name for the next round.
        auto db = FirebaseDatabase::create_for_user(db_url, [&] { return world_.auth.id_token_for(winner); }, host);
        EXPECT_EQ(FirebaseAuth::write_claiming(*db, winner, json{{"user_id", ""}}, false, name).claim, Claim::Done);
    }
    EXPECT_TRUE(index().is_null());
}

}  // namespace
