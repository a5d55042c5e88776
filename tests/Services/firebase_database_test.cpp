/*
 * Runs the Realtime Database client over HTTP against a local fake and checks the outcome from two
 * sides: what the client hands back, and what the fake stored or logged. A call goes from a
 * reference through the client to the fake, so the tests can compare the exact path, query and
 * body that arrived. The request log also shows when refused input sent nothing. Other tests make
 * the fake fail or point the client at another port, to see which kind of error comes out.
 */
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "Services/FirebaseDatabase.h"
#include "Services/HttpClient.h"
#include "TestSupport.h"
#include "devstack/FakeFirebaseDatabase.h"

namespace {

using devstack::FakeFirebaseDatabase;
using nlohmann::json;

// GoogleTest builds a new fixture object for each test, so records and logged requests of one test
// don't reach the next.
class FirebaseDatabaseTest : public ::testing::Test {
protected:
    // The client is built from the fake's URL and host, so the fake starts first. Passing the host
    // explicitly keeps these tests independent of the emulator variable in the environment.
    void SetUp() override {
        fake_.start();
        db_ = FirebaseDatabase::create(fake_.emulator_database_url(), nullptr, fake_.emulator_host());
        users_ = db_->reference("users");
    }
    // Connections are held by HttpClient, not by this fixture. They are closed here while the fake
    // is still alive, as members are destroyed only after TearDown.
    void TearDown() override { HttpClient::close_connections(); }

    // The names are empty strings, not nulls: a null member would be dropped on writing, and
    // comparing a whole record with what was stored would then fail.
    static json record(const std::string& email, const std::string& username) {
        return {{"email", email}, {"user_id", username}, {"first_name", ""}, {"last_name", ""}};
    }

    // Members are destroyed in reverse order, so the reference and the client go before the fake
    // they talk to.
    FakeFirebaseDatabase fake_;
    std::shared_ptr<FirebaseDatabase> db_;
    DatabaseRef users_;
};

TEST_F(FirebaseDatabaseTest, TalksToTheEmulatorFormWithTheOwnerToken) {
    ASSERT_TRUE(users_.child("uid1").get().ok());
    auto seen = fake_.requests();
    // An ASSERT, since indexing seen[0] below needs an element to be there.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/users/uid1.json");
    EXPECT_EQ(seen[0].query, "ns=demo-orlune-default-rtdb");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer owner");
}

// No request is made here; the host "h:1" only fills the emulator argument. The name ends at the
// first dot of the host, so a region label after it is left out.
TEST_F(FirebaseDatabaseTest, NamespaceIsTheFirstLabelOfTheDatabaseHost) {
    EXPECT_EQ(FirebaseDatabase::create("https://orlune-123-default-rtdb.firebaseio.com/", nullptr, "h:1")
                  ->namespace_name(),
              "orlune-123-default-rtdb");
    EXPECT_EQ(
        FirebaseDatabase::create("https://x-default-rtdb.europe-west1.firebasedatabase.app", nullptr, "h:1")
            ->namespace_name(),
        "x-default-rtdb");
    // An ns parameter wins over the host, whose first label would have given "127".
    EXPECT_EQ(FirebaseDatabase::create("http://127.0.0.1:9000/?ns=my-ns", nullptr, "h:1")->namespace_name(),
              "my-ns");
}

TEST_F(FirebaseDatabaseTest, EmulatorSettingIsReadWhenNotGiven) {
    testing_support::EnvGuard env;
    env.set("FIREBASE_DATABASE_EMULATOR_HOST", fake_.emulator_host());
    auto db = FirebaseDatabase::create(fake_.emulator_database_url(), nullptr);
    EXPECT_TRUE(db->uses_emulator());
    EXPECT_TRUE(db->reference("users").get().ok());
    env.unset("FIREBASE_DATABASE_EMULATOR_HOST");
    // The variable is read when the client is created: the same URL without it gives a client that
    // doesn't use the emulator, and then lacks credentials.
    auto real = FirebaseDatabase::create(fake_.emulator_database_url(), nullptr);
    EXPECT_FALSE(real->uses_emulator());
    auto r = real->reference("users").get();  // no credentials: a clear error, no request
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Config);
}

// An absent node is a successful read with a null value, so callers must test for null separately
// from failure.
TEST_F(FirebaseDatabaseTest, ReadsGiveNullForAbsentNodes) {
    auto all = users_.get();
    ASSERT_TRUE(all.ok());
    EXPECT_TRUE(all.value().is_null());
    auto one = users_.child("nobody").get();
    ASSERT_TRUE(one.ok());
    EXPECT_TRUE(one.value().is_null());
}

TEST_F(FirebaseDatabaseTest, SetReplacesTheRecordAndDropsMembersWithoutValue) {
    json r = record("a@example.com", "alice");
    r["age"] = nullptr;  // no age given
    r["first_name"] = "Alice";
    ASSERT_TRUE(users_.child("u1").set(r).ok());
    const json stored = fake_.data("users/u1");
    EXPECT_FALSE(stored.contains("age"));
    EXPECT_EQ(stored.at("first_name"), "Alice");
    // Looks at the body that was sent, which shows that the client itself leaves the null out and
    // doesn't rely on the database to drop it.
    EXPECT_EQ(json::parse(fake_.requests_to("/users/u1.json").back().body).count("age"), 0u);

    // The second write names neither "Alice" nor an age. Equality with the whole new record shows
    // that nothing of the first one survives.
    ASSERT_TRUE(users_.child("u1").set(record("b@example.com", "bob")).ok());
    auto back = users_.child("u1").get();
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), record("b@example.com", "bob"));
    auto email = users_.child("u1").child("email").get();
    ASSERT_TRUE(email.ok());
    EXPECT_EQ(email.value(), "b@example.com");
}

TEST_F(FirebaseDatabaseTest, UpdateReplacesGivenMembersKeepsOthersAndRemovesNulls) {
    json r = record("a@example.com", "alice");
    r["age"] = 30;
    ASSERT_TRUE(users_.child("u1").set(r).ok());
    // In an update a null means "remove this member": age 30 disappears, while email and user_id,
    // which aren't named, stay.
    ASSERT_TRUE(users_.child("u1").update({{"first_name", "Al"}, {"age", nullptr}}).ok());
    const json stored = fake_.data("users/u1");
    EXPECT_EQ(stored.at("first_name"), "Al");
    EXPECT_EQ(stored.at("email"), "a@example.com");
    EXPECT_EQ(stored.at("user_id"), "alice");
    EXPECT_FALSE(stored.contains("age"));
    EXPECT_EQ(fake_.requests_to("/users/u1.json").back().method, "PATCH");
}

// The outer keys are those given to child(), such as "u2"; the user_id member inside holds the
// username, such as "bob".
TEST_F(FirebaseDatabaseTest, ReadingAllRecordsKeysThemByUserId) {
    ASSERT_TRUE(users_.child("u1").set(record("a@example.com", "alice")).ok());
    ASSERT_TRUE(users_.child("u2").set(record("b@example.com", "bob")).ok());
    auto all = users_.get();
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all.value().size(), 2u);
    EXPECT_EQ(all.value().at("u2").at("user_id"), "bob");
}

TEST_F(FirebaseDatabaseTest, OrderedQueryFindsExactMatchesOnly) {
    ASSERT_TRUE(users_.child("u1").set(record("a@example.com", "alice")).ok());
    ASSERT_TRUE(users_.child("u2").set(record("b@example.com", "Alice")).ok());
    ASSERT_TRUE(users_.child("u3").set(record("c@example.com", "")).ok());

    auto hit = users_.order_by_child("user_id").equal_to("alice").get();
    ASSERT_TRUE(hit.ok()) << hit.error().describe();
    EXPECT_EQ(hit.value(), json({{"u1", record("a@example.com", "alice")}}));  // case matters
    auto by_email = users_.order_by_child("email").equal_to("c@example.com").get();
    ASSERT_TRUE(by_email.ok());
    EXPECT_EQ(by_email.value().size(), 1u);
    EXPECT_TRUE(by_email.value().contains("u3"));
    auto none = users_.order_by_child("email").equal_to("z@example.com").get();
    ASSERT_TRUE(none.ok());
    // A query without a match gives an empty object, unlike a plain read of an absent node, which
    // gives null.
    EXPECT_TRUE(none.value().is_object());
    EXPECT_TRUE(none.value().empty());
}

// Values that would change a carelessly built request.
TEST_F(FirebaseDatabaseTest, QueryValuesCannotChangeTheRequest) {
    // Each value holds characters with a meaning in JSON, in a query string or in a path, or text
    // outside ASCII. They are stored as emails under the harmless keys k1 to k10.
    const std::string tricky[] = {R"(he said "hi")",
                                  "a&orderBy=\"$key\"&equalTo=\"u2\"",
                                  "x#fragment",
                                  "../u2",
                                  "a/b",
                                  "Zoë 名前 🎵",
                                  "100% + more",
                                  "back\\slash",
                                  "\"",
                                  "tab\tand\nline"};
    int n = 0;
    for (const auto& value : tricky) {
        const std::string key = "k" + std::to_string(++n);
        ASSERT_TRUE(users_.child(key).set(record(value, "user" + std::to_string(n))).ok()) << value;
    }
    // The second value spells out a query for key "u2". This record would come back if that text
    // were taken as parameters.
    ASSERT_TRUE(users_.child("u2").set(record("other@example.com", "u2")).ok());
    // Counting starts again so that the same order of values leads to the same keys.
    n = 0;
    for (const auto& value : tricky) {
        SCOPED_TRACE(value);
        const std::string key = "k" + std::to_string(++n);
        fake_.clear_requests();
        auto r = users_.order_by_child("email").equal_to(value).get();
        ASSERT_TRUE(r.ok()) << r.error().describe();
        EXPECT_EQ(r.value().size(), 1u);
        EXPECT_TRUE(r.value().contains(key));
        auto seen = fake_.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].path, "/users.json");
        EXPECT_EQ(seen[0].params.size(), 3u);  // ns, orderBy, equalTo and nothing else
        EXPECT_EQ(seen[0].param("orderBy"), "\"email\"");
        // equalTo carries JSON text: a lone quote travels as a quoted, escaped string and must
        // parse back to the same value.
        EXPECT_EQ(json::parse(seen[0].param("equalTo")), json(value));
    }
}

TEST_F(FirebaseDatabaseTest, QueryOnNumbersAndMissingMembers) {
    json a = record("a@example.com", "a");
    a["age"] = 30;
    ASSERT_TRUE(users_.child("u1").set(a).ok());
    ASSERT_TRUE(users_.child("u2").set(record("b@example.com", "b")).ok());
    // The number 30 and the text "30" are different JSON values, so only the first matches the
    // stored age. The record without an age matches neither.
    auto thirty = users_.order_by_child("age").equal_to(30).get();
    ASSERT_TRUE(thirty.ok());
    EXPECT_EQ(thirty.value().size(), 1u);
    auto text_thirty = users_.order_by_child("age").equal_to("30").get();
    ASSERT_TRUE(text_thirty.ok());
    EXPECT_TRUE(text_thirty.value().empty());
}

TEST_F(FirebaseDatabaseTest, UnusableKeysAreRefusedBeforeAnyRequest) {
    // The key with a zero byte is built with its length, as a plain literal would end at that byte
    // and become the valid key "a".
    const std::string bad[] = {"",
                               ".",
                               "..",
                               "a/b",
                               "../users",
                               "/",
                               "a.b",
                               "a#b",
                               "a$b",
                               "a[b",
                               "a]b",
                               "a\nb",
                               std::string("a\0b", 3),
                               "\x7f",
                               "\xff\xfe"};
    for (const auto& key : bad) {
        // Printed in escaped form, since some keys hold control or non-text bytes.
        SCOPED_TRACE(testing::PrintToString(key));
        fake_.clear_requests();
        // child() doesn't fail by itself. It gives an invalid reference, and each operation called
        // on it then returns the error.
        const DatabaseRef ref = users_.child(key);
        EXPECT_FALSE(ref.valid());
        for (const Error& e :
             {ref.get().error(), ref.set(json{{"a", 1}}).error(), ref.update(json{{"a", 1}}).error(),
              ref.remove().error(), ref.order_by_child("email").equal_to("x").get().error()}) {
            EXPECT_EQ(e.kind, ErrorKind::Config);
            EXPECT_NE(e.message.find("key"), std::string::npos) << e.message;
        }
        // As a member name or a child key to order by, too ("/" there names a nested child).
        EXPECT_FALSE(users_.child("u1").update(json{{key, 1}}).ok());
        // The bad key sits one level down, so checking only the top members of the record would
        // miss it.
        EXPECT_FALSE(users_.child("u1").set(json{{"nested", {{key, 1}}}}).ok());
        if (key.find('/') == std::string::npos) {
            EXPECT_FALSE(users_.order_by_child(key).equal_to("v").get().ok());
        }
        EXPECT_EQ(fake_.request_count(), 0u);
    }
    EXPECT_TRUE(fake_.data().is_null());
}

TEST_F(FirebaseDatabaseTest, UnusualButValidKeysStayExactlyAsGiven) {
    // "%41" would turn into "A" if decoded once too often, "?q=1&x" would start a query string if
    // left unescaped, and "50%" ends in what looks like an unfinished escape.
    for (const std::string key : {"Zoë-名前", "a b", "%41", "plus+sign", "-Nx_~!*'()", "?q=1&x", "50%"}) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(users_.child(key).set(record("k@example.com", "k")).ok());
        EXPECT_EQ(fake_.data("users/" + key).at("email"), "k@example.com");
        auto back = users_.child(key).child("user_id").get();
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back.value(), "k");
    }
    // Seven keys, seven nodes: no two were folded into one.
    EXPECT_EQ(fake_.data("users").size(), 7u);
}

TEST_F(FirebaseDatabaseTest, RefusalsCarryTheDatabasesMessage) {
    // Applies to the next request only; the error's message is then the text of the "error"
    // member, not the raw body.
    fake_.failures().fail_next(400, 1, R"({"error":"Index not defined, add \".indexOn\": \"email\""})");
    auto r = users_.order_by_child("email").equal_to("a").get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Service);
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, "Index not defined, add \".indexOn\": \"email\"");

    fake_.failures().fail_next(500, 1);
    auto s = users_.child("u1").set(record("a", "b"));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().status, 500);
}

TEST_F(FirebaseDatabaseTest, NoConnectionIsATransportError) {
    // The URL still belongs to the running fake, but the host argument decides where the
    // connection goes.
    auto db = FirebaseDatabase::create(fake_.emulator_database_url(), nullptr, "127.0.0.1:1");
    auto r = db->reference("users").get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Transport);
}

TEST_F(FirebaseDatabaseTest, ProgramPathsAreSplitAndChecked) {
    // reference() splits at slashes and ignores one at either end, whereas child() takes a single
    // key and refuses "a/b". An empty path is the root, but an empty part in the middle is
    // refused.
    EXPECT_EQ(db_->reference("/users/u1/").path(), (FirebaseDatabase::Path{"users", "u1"}));
    EXPECT_TRUE(db_->reference("").valid());
    EXPECT_FALSE(db_->reference("users/../admin").valid());
    EXPECT_FALSE(db_->reference("users//u1").valid());
    EXPECT_FALSE(users_.order_by_child("../email").equal_to("x").get().ok());
    EXPECT_FALSE(users_.order_by_child("").equal_to("x").get().ok());
    // "$key" is accepted as an ordering although a dollar sign is refused in ordinary keys.
    EXPECT_TRUE(users_.order_by_child("$key").equal_to("u1").get().ok());
    // Only the "$key" query was sent; building references and the two refused orderings cost no
    // request.
    EXPECT_EQ(fake_.request_count(), 1u);
}

}  // namespace
