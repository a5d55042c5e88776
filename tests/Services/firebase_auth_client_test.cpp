/*
 * Exercises FirebaseAuthClient and the fake Firebase Authentication server behind it. Two
 * parameterized suites run the same checks against the fake and the real emulator, one through the
 * client and one with raw requests, so a difference between the two servers shows up as a failure.
 * A third fixture uses the fake alone for what needs its inspection and failure hooks, and a last
 * test covers the error code parser without a server. Fixtures settle the host first, then build a
 * client or send requests to it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "Services/FirebaseAuthClient.h"
#include "Services/HttpClient.h"
#include "TestSupport.h"
#include "devstack/FakeFirebaseAuth.h"

namespace {

using devstack::FakeFirebaseAuth;
using nlohmann::json;
using testing_support::OutputCapture;
using namespace std::chrono_literals;

const char* kApiKey = "AIzaTestKey-0123456789";
const char* kProject = "demo-orlune";

enum class Backend { Fake, Emulator };

// Becomes the last part of the test name, as in CreateThenSignIn/Fake. gtest accepts only letters,
// digits and underscores there.
std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::Fake ? "Fake" : "Emulator";
}

// The same tests run against our fake and against the Firebase
// Authentication emulator, so that the fake answers as the emulator does.
class FirebaseAuthClientTest : public ::testing::TestWithParam<Backend> {
protected:
    // host_ must be set by one of the two branches before admin() runs, as both the requests and
    // the client are built from it. fake_ stays null when the emulator is the peer, so shared
    // tests must not touch it.
    void SetUp() override {
        if (GetParam() == Backend::Emulator) {
            ORLUNE_PEER_OR_SKIP(host_, "ORLUNE_PEER_FIREBASE_AUTH_HOST");
        } else {
            fake_ = std::make_unique<FakeFirebaseAuth>(kProject);
            fake_->start();
            host_ = fake_->emulator_host();
        }
        // Clears the project's accounts, so users made by an earlier test on the same emulator do
        // not remain.
        auto r = admin("DELETE", std::string("/emulator/v1/projects/") + kProject + "/accounts");
        // A fatal failure in SetUp keeps the test body from running, so client_ is never used
        // while null.
        ASSERT_EQ(r.status, 200);
        client_ = std::make_unique<FirebaseAuthClient>(kApiKey, host_);
    }
    void TearDown() override { HttpClient::close_connections(); }

    HttpResponse admin(const std::string& method, const std::string& path, const std::string& body = {}) {
        HttpRequest req;
        req.method = method;
        req.url = "http://" + host_ + path;
        req.timeout_ms = 5000;
        req.body = body;
        // The emulator takes the literal token "owner" as administrator rights.
        req.headers = {{"Authorization", "Bearer owner"}};
        if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
        auto r = HttpClient::perform(req);
        EXPECT_TRUE(r.ok());
        return r.ok() ? r.value() : HttpResponse{};
    }

    // A fresh address per test: the emulator is shared with other tests.
    std::string email(const std::string& who) {
        static std::atomic<int> n{0};
        return who + "." + std::to_string(::getpid()) + "." + std::to_string(++n) + "@example.com";
    }

    // The emulator sends no mail but lists the codes it would have sent, which lets a test follow
    // a link or see that one was issued.
    json oob_codes() {
        auto r = admin("GET", std::string("/emulator/v1/projects/") + kProject + "/oobCodes");
        return json::parse(r.body).at("oobCodes");
    }

    // Checks that the service itself refused, as opposed to a transport failure or timeout, and
    // compares only the leading code, since some messages add an explanation after it.
    void expect_refusal(const Error& e, const std::string& code) {
        EXPECT_EQ(e.kind, ErrorKind::Service);
        EXPECT_EQ(e.status, 400);
        EXPECT_EQ(FirebaseAuthClient::error_code(e), code) << e.message;
    }

    std::string host_;
    std::unique_ptr<FakeFirebaseAuth> fake_;
    std::unique_ptr<FirebaseAuthClient> client_;
};

TEST_P(FirebaseAuthClientTest, CreateThenSignIn) {
    const std::string address = email("new");
    auto created = client_->create_user_with_email_and_password(address, "s3cret-pass");
    ASSERT_TRUE(created.ok()) << created.error().describe();
    const json& c = created.value();
    for (const char* key : {"idToken", "refreshToken", "localId"}) {
        ASSERT_TRUE(c.contains(key)) << key;
        EXPECT_FALSE(c.at(key).get<std::string>().empty()) << key;
    }
    EXPECT_EQ(c.at("email"), address);

    auto signed_in = client_->sign_in_with_email_and_password(address, "s3cret-pass");
    ASSERT_TRUE(signed_in.ok()) << signed_in.error().describe();
    // The same localId proves that sign-in found the created account and did not make another.
    EXPECT_EQ(signed_in.value().at("localId"), c.at("localId"));
    EXPECT_TRUE(signed_in.value().contains("idToken"));
}

TEST_P(FirebaseAuthClientTest, RefusalsCarryGooglesMessage) {
    const std::string address = email("taken");
    ASSERT_TRUE(client_->create_user_with_email_and_password(address, "s3cret-pass").ok());

    // The password differs from the first one, so it is the address alone that counts as taken.
    auto dup = client_->create_user_with_email_and_password(address, "another-pass");
    ASSERT_FALSE(dup.ok());
    expect_refusal(dup.error(), "EMAIL_EXISTS");
    EXPECT_EQ(dup.error().message, "EMAIL_EXISTS");

    struct Case {
        const char* what;
        std::function<Result<json>()> call;
        const char* code;
    };
    // The calls run in the loop below, not here, so the rows that use email() get their address at
    // that moment. The account under address exists by then, which is what separates a wrong
    // password from an unknown email.
    const Case cases[] = {
        {"wrong password", [&] { return client_->sign_in_with_email_and_password(address, "wrong-pass"); },
         "INVALID_PASSWORD"},
        {"unknown email",
         [&] { return client_->sign_in_with_email_and_password(email("nobody"), "whatever"); },
         "EMAIL_NOT_FOUND"},
        {"malformed email",
         [&] { return client_->create_user_with_email_and_password("not-an-email", "abcdefg"); },
         "INVALID_EMAIL"},
        {"short password", [&] { return client_->create_user_with_email_and_password(email("weak"), "abc"); },
         "WEAK_PASSWORD"},
        {"empty password", [&] { return client_->sign_in_with_email_and_password(address, ""); },
         "MISSING_PASSWORD"},
        {"bad refresh token", [&] { return client_->refresh("not-a-refresh-token"); },
         "INVALID_REFRESH_TOKEN"},
        {"bad ID token", [&] { return client_->get_account_info("not-an-id-token"); }, "INVALID_ID_TOKEN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = c.call();
        ASSERT_FALSE(r.ok());
        expect_refusal(r.error(), c.code);
    }
    // The table compares only the code, so the full message, with its explanation after " : ", is
    // checked separately here.
    auto weak = client_->create_user_with_email_and_password(email("weak2"), "abc");
    ASSERT_FALSE(weak.ok());
    EXPECT_EQ(weak.error().message, "WEAK_PASSWORD : Password should be at least 6 characters");
}

TEST_P(FirebaseAuthClientTest, EmailsAreMatchedWithoutRegardToCase) {
    const std::string address = email("mixed");
    std::string upper = address;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Registered in upper case and then used in lower case, so sign-in and the duplicate check
    // must both ignore case.
    ASSERT_TRUE(client_->create_user_with_email_and_password(upper, "s3cret-pass").ok());
    EXPECT_TRUE(client_->sign_in_with_email_and_password(address, "s3cret-pass").ok());
    auto dup = client_->create_user_with_email_and_password(address, "s3cret-pass");
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(FirebaseAuthClient::error_code(dup.error()), "EMAIL_EXISTS");
}

TEST_P(FirebaseAuthClientTest, RefreshGivesAFreshIdTokenForTheSameUser) {
    auto created = client_->create_user_with_email_and_password(email("refresh"), "s3cret-pass");
    ASSERT_TRUE(created.ok());
    auto r = client_->refresh(created.value().at("refreshToken").get<std::string>());
    ASSERT_TRUE(r.ok()) << r.error().describe();
    EXPECT_FALSE(r.value().at("idToken").get<std::string>().empty());
    EXPECT_FALSE(r.value().at("refreshToken").get<std::string>().empty());
    // The token service itself names the field user_id. The client's result carries it under both
    // names, so code written for sign-in answers can read a refresh answer too.
    EXPECT_EQ(r.value().at("userId"), created.value().at("localId"));
    EXPECT_EQ(r.value().at("user_id"), created.value().at("localId"));
    // The fresh token works for the account.
    auto info = client_->get_account_info(r.value().at("idToken").get<std::string>());
    ASSERT_TRUE(info.ok()) << info.error().describe();
    EXPECT_EQ(info.value().at("users").at(0).at("localId"), created.value().at("localId"));
}

TEST_P(FirebaseAuthClientTest, AccountInfoShowsVerificationAfterTheEmailedLinkIsFollowed) {
    const std::string address = email("verify");
    auto created = client_->create_user_with_email_and_password(address, "s3cret-pass");
    ASSERT_TRUE(created.ok());
    const std::string id_token = created.value().at("idToken");
    // The state before is checked as well, or the final check could pass for an account that was
    // verified from the start.
    auto before = client_->get_account_info(id_token);
    ASSERT_TRUE(before.ok()) << before.error().describe();
    const json& user = before.value().at("users").at(0);
    EXPECT_EQ(user.at("email"), address);
    // An absent emailVerified counts as false here.
    EXPECT_FALSE(user.value("emailVerified", false));

    ASSERT_TRUE(client_->send_email_verification(id_token).ok());
    std::string link;
    // The list covers the whole project, so entries are matched on address and request type. If
    // several match, the last one wins.
    for (const auto& code : oob_codes())
        if (code.at("email") == address && code.at("requestType") == "VERIFY_EMAIL")
            link = code.at("oobLink");
    ASSERT_FALSE(link.empty());
    // Opening the link is what marks the address as verified, as a user's click in the mail would.
    auto followed = HttpClient::get(link, 5000);
    ASSERT_TRUE(followed.ok());
    EXPECT_EQ(followed.value().status, 200);

    // The old ID token is used again on purpose: the lookup reports the account's present state,
    // so no new token is needed to see the change.
    auto after = client_->get_account_info(id_token);
    ASSERT_TRUE(after.ok());
    EXPECT_TRUE(after.value().at("users").at(0).value("emailVerified", false));
}

TEST_P(FirebaseAuthClientTest, PasswordResetIsSentOnlyForKnownEmails) {
    const std::string address = email("reset");
    ASSERT_TRUE(client_->create_user_with_email_and_password(address, "s3cret-pass").ok());
    auto sent = client_->send_password_reset_email(address);
    ASSERT_TRUE(sent.ok()) << sent.error().describe();
    bool listed = false;
    // Scans the whole list and remembers whether any entry matched, since other codes may be
    // listed too.
    for (const auto& code : oob_codes())
        listed |= code.at("email") == address && code.at("requestType") == "PASSWORD_RESET";
    EXPECT_TRUE(listed);

    // This address was never registered. The refusal holds while email privacy is off; the
    // fake-only test further down shows the other setting.
    auto unknown = client_->send_password_reset_email(email("ghost"));
    ASSERT_FALSE(unknown.ok());
    expect_refusal(unknown.error(), "EMAIL_NOT_FOUND");
}

TEST_P(FirebaseAuthClientTest, RequestWithoutKeyIsRefused) {
    // An empty key counts as none at all. The answer is 403 with a plain sentence, so
    // expect_refusal, which wants 400 and a code, does not fit here.
    FirebaseAuthClient keyless("", host_);
    auto r = keyless.sign_in_with_email_and_password(email("x"), "whatever");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Service);
    EXPECT_EQ(r.error().status, 403);
    EXPECT_EQ(r.error().message, "The request is missing a valid API key.");
}

// Each TEST_P above runs once per backend.
INSTANTIATE_TEST_SUITE_P(Backends, FirebaseAuthClientTest,
                         ::testing::Values(Backend::Fake, Backend::Emulator), backend_name);

// Raw requests the client never sends, answered alike by the fake and by the
// Firebase Authentication emulator.
class FakeFirebaseAuthParity : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        if (GetParam() == Backend::Emulator) {
            ORLUNE_PEER_OR_SKIP(host_, "ORLUNE_PEER_FIREBASE_AUTH_HOST");
        } else {
            fake_ = std::make_unique<FakeFirebaseAuth>("demo-orlune");
            fake_->start();
            host_ = fake_->emulator_host();
        }
        // Unlike admin() above, this request carries no Authorization header. The accounts have to
        // go because the tests below use fixed addresses, which would be taken on a second run
        // against the same emulator.
        ASSERT_EQ(call("DELETE", "/emulator/v1/projects/demo-orlune/accounts", "").status, 200);
    }
    void TearDown() override { HttpClient::close_connections(); }

    // The type can be changed because the token endpoint takes a form, while the account endpoints
    // take JSON. It is sent only when there is a body.
    HttpResponse call(const std::string& method, const std::string& path, const std::string& body,
                      const std::string& type = "application/json") {
        HttpRequest req;
        req.method = method;
        req.url = "http://" + host_ + path;
        req.body = body;
        req.timeout_ms = 5000;
        if (!body.empty()) req.headers.emplace_back("Content-Type", type);
        auto r = HttpClient::perform(req);
        EXPECT_TRUE(r.ok());
        return r.ok() ? r.value() : HttpResponse{};
    }
    // "(none)" stands for an answer without an error, or one that is not a JSON object, so a
    // request that wrongly succeeds shows up as a clear mismatch.
    std::string message(const HttpResponse& r) {
        const json j = json::parse(r.body, nullptr, false);
        return j.is_object() && j.contains("error") ? j["error"].value("message", "") : std::string("(none)");
    }

    std::string host_;
    std::unique_ptr<FakeFirebaseAuth> fake_;
};

TEST_P(FakeFirebaseAuthParity, ErrorsMatchTheEmulator) {
    // The emulator takes the real service's host name as the first part of the path.
    const std::string it = "/identitytoolkit.googleapis.com/v1/accounts:";
    // This account is needed by the "taken" row, by the reset and verification rows that name it,
    // and by the sign-in further down.
    ASSERT_EQ(call("POST", it + "signUp?key=k", R"({"email":"p@example.com","password":"abcdef"})").status,
              200);
    struct Case {
        const char* what;
        std::string path;
        std::string body;
        int status;
        std::string message;
    };
    // Rows with two mistakes pin the order of the checks. A taken address is reported before a
    // weak password, and an empty password before a malformed address, but an empty address before
    // an empty password. An absent address gives MISSING_EMAIL, where an empty one gives
    // INVALID_EMAIL.
    const Case cases[] = {
        {"no key", it + "signUp", R"({"email":"q@example.com","password":"abcdef"})", 403,
         "The request is missing a valid API key."},
        {"signUp no email", it + "signUp?key=k", R"({"password":"abcdefg"})", 400, "MISSING_EMAIL"},
        {"signUp no password", it + "signUp?key=k", R"({"email":"q@example.com"})", 400, "MISSING_PASSWORD"},
        {"signUp two @", it + "signUp?key=k", R"({"email":"a@@b.com","password":"abcdef"})", 400,
         "INVALID_EMAIL"},
        {"signUp taken, weak", it + "signUp?key=k", R"({"email":"P@example.com","password":"abc"})", 400,
         "EMAIL_EXISTS"},
        {"signUp bad email, empty password", it + "signUp?key=k", R"({"email":"bad","password":""})", 400,
         "MISSING_PASSWORD"},
        {"signUp both empty", it + "signUp?key=k", R"({"email":"","password":""})", 400, "INVALID_EMAIL"},
        {"signIn no email", it + "signInWithPassword?key=k", R"({"password":"x"})", 400, "MISSING_EMAIL"},
        {"signIn empty email", it + "signInWithPassword?key=k", R"({"email":"","password":"x"})", 400,
         "INVALID_EMAIL"},
        {"lookup no token", it + "lookup?key=k", R"({})", 400, "MISSING_ID_TOKEN"},
        {"oob no type", it + "sendOobCode?key=k", R"({"email":"p@example.com"})", 400, "MISSING_REQ_TYPE"},
        {"reset no email", it + "sendOobCode?key=k", R"({"requestType":"PASSWORD_RESET"})", 400,
         "MISSING_EMAIL"},
        {"verify bad token", it + "sendOobCode?key=k", R"({"requestType":"VERIFY_EMAIL","idToken":"x"})", 400,
         "INVALID_ID_TOKEN"},
        {"verify no token", it + "sendOobCode?key=k", R"({"requestType":"VERIFY_EMAIL"})", 400,
         "INVALID_ID_TOKEN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = call("POST", c.path, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(message(r), c.message);
    }
    const std::string token = "/securetoken.googleapis.com/v1/token?key=k";
    const std::string form = "application/x-www-form-urlencoded";
    // These requests pin the order at the token endpoint. With no refresh token, a wrong grant
    // type is named first. With an unknown refresh token, the token is named even if the grant
    // type is wrong too. Only a valid token brings the complaint back to the grant type.
    EXPECT_EQ(message(call("POST", token, "grant_type=refresh_token", form)), "MISSING_REFRESH_TOKEN");
    EXPECT_EQ(message(call("POST", token, "grant_type=password", form)), "INVALID_GRANT_TYPE");
    EXPECT_EQ(message(call("POST", token, "grant_type=password&refresh_token=x", form)),
              "INVALID_REFRESH_TOKEN");
    EXPECT_EQ(message(call("POST", token, "grant_type=refresh_token&refresh_token=x", form)),
              "INVALID_REFRESH_TOKEN");
    // A real refresh token is needed for the two checks that follow, as an invented one would be
    // refused before the grant type is looked at.
    const auto login = json::parse(
        call("POST", it + "signInWithPassword?key=k", R"({"email":"p@example.com","password":"abcdef"})")
            .body);
    const std::string good = HttpClient::url_encode(login.value("refreshToken", ""));
    EXPECT_EQ(message(call("POST", token, "refresh_token=" + good, form)), "MISSING_GRANT_TYPE");
    EXPECT_EQ(message(call("POST", token, "grant_type=password&refresh_token=" + good, form)),
              "INVALID_GRANT_TYPE");
    const auto bad_json = call("POST", it + "signUp?key=k", "{bad");
    EXPECT_EQ(bad_json.status, 400);
    // For broken JSON the status word is compared and not the message, so the wording of a
    // parser's complaint does not matter.
    EXPECT_EQ(json::parse(bad_json.body)["error"].value("status", ""), "INVALID_ARGUMENT");
}

TEST_P(FakeFirebaseAuthParity, AnswersHaveTheEmulatorsShape) {
    const std::string it = "/identitytoolkit.googleapis.com/v1/accounts:";
    auto up =
        json::parse(call("POST", it + "signUp?key=k",
                         R"({"email":"Shape@Example.com","password":"abcdef","returnSecureToken":true})")
                        .body);
    EXPECT_EQ(up.value("kind", ""), "identitytoolkit#SignupNewUserResponse");
    EXPECT_EQ(up.value("email", ""), "shape@example.com");
    // The lifetime is text, not a number. With a text default, value() would throw if the field
    // held a number.
    EXPECT_EQ(up.value("expiresIn", ""), "3600");
    auto in =
        json::parse(call("POST", it + "signInWithPassword?key=k",
                         R"({"email":"shape@example.com","password":"abcdef","returnSecureToken":true})")
                        .body);
    EXPECT_EQ(in.value("kind", ""), "identitytoolkit#VerifyPasswordResponse");
    EXPECT_EQ(in.value("registered", false), true);
    // The two defaults differ, so an id missing from both answers cannot pass as equal.
    EXPECT_EQ(in.value("localId", "x"), up.value("localId", "y"));
    auto refreshed = json::parse(
        call("POST", "/securetoken.googleapis.com/v1/token?key=k",
             "grant_type=refresh_token&refresh_token=" + HttpClient::url_encode(in.value("refreshToken", "")),
             "application/x-www-form-urlencoded")
            .body);
    for (const char* key :
         {"id_token", "access_token", "refresh_token", "expires_in", "token_type", "user_id"})
        EXPECT_TRUE(refreshed.contains(key)) << key;
    EXPECT_EQ(refreshed.value("user_id", ""), up.value("localId", ""));
    // The ID token from the refresh is used, which also shows that it is valid for a lookup.
    auto info = json::parse(
        call("POST", it + "lookup?key=k", json{{"idToken", refreshed.value("id_token", "")}}.dump()).body);
    EXPECT_EQ(info.value("kind", ""), "identitytoolkit#GetAccountInfoResponse");
    // The default is true, so the field has to be present and false. Leaving it out would fail.
    EXPECT_EQ(info["users"][0].value("emailVerified", true), false);
    EXPECT_EQ(info["users"][0].value("email", ""), "shape@example.com");
}

INSTANTIATE_TEST_SUITE_P(Backends, FakeFirebaseAuthParity,
                         ::testing::Values(Backend::Fake, Backend::Emulator),
                         [](const ::testing::TestParamInfo<Backend>& i) {
                             return i.param == Backend::Fake ? "Fake" : "Emulator";
                         });

// --- against the fake only ---

class FirebaseAuthClientFakeTest : public ::testing::Test {
protected:
    // Every test has a fake of its own, so there are no accounts to delete first. The client is
    // built after start() because it needs the address.
    void SetUp() override {
        fake_.start();
        client_ = std::make_unique<FirebaseAuthClient>(kApiKey, fake_.emulator_host());
    }
    void TearDown() override { HttpClient::close_connections(); }
    FakeFirebaseAuth fake_{kProject};
    std::unique_ptr<FirebaseAuthClient> client_;
};

TEST_F(FirebaseAuthClientFakeTest, RequestsFollowTheEmulatorAddressForm) {
    // Adds the account directly, without a request, so the sign-in below is the only call of its
    // kind recorded.
    fake_.add_user("a@example.com", "s3cret-pass");
    ASSERT_TRUE(client_->sign_in_with_email_and_password("a@example.com", "s3cret-pass").ok());
    auto seen = fake_.requests_to("/identitytoolkit.googleapis.com/v1/accounts:signInWithPassword");
    // Stops on a wrong count, since seen[0] would be out of range for an empty list.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].param("key"), kApiKey);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    // Compares the whole body as JSON, so the order of the keys does not matter but an extra or
    // missing field fails.
    EXPECT_EQ(json::parse(seen[0].body),
              json({{"email", "a@example.com"}, {"password", "s3cret-pass"}, {"returnSecureToken", true}}));

    auto created = client_->create_user_with_email_and_password("b@example.com", "s3cret-pass");
    ASSERT_TRUE(created.ok());
    ASSERT_TRUE(client_->refresh(created.value().at("refreshToken")).ok());
    auto token = fake_.requests_to("/securetoken.googleapis.com/v1/token");
    ASSERT_EQ(token.size(), 1u);
    EXPECT_EQ(token[0].param("key"), kApiKey);
    EXPECT_EQ(token[0].header("Content-Type"), "application/x-www-form-urlencoded");
    // rfind with position 0 tests for a prefix. The rest is the token, which varies.
    EXPECT_EQ(token[0].body.rfind("grant_type=refresh_token&refresh_token=", 0), 0u);
}

TEST_F(FirebaseAuthClientFakeTest, AddressesComeFromTheEmulatorSetting) {
    testing_support::EnvGuard env;
    // With the variable unset and no host passed, the client falls back to Google's own addresses.
    // Only its URLs are read here; no request is sent through it.
    env.unset("FIREBASE_AUTH_EMULATOR_HOST");
    FirebaseAuthClient real(kApiKey);
    EXPECT_FALSE(real.uses_emulator());
    EXPECT_EQ(real.identity_toolkit_url(), "https://identitytoolkit.googleapis.com/v1");
    EXPECT_EQ(real.secure_token_url(), "https://securetoken.googleapis.com/v1");

    // Both variables must be set before the client below is built without arguments, as it has
    // nowhere else to take its host and key from.
    env.set("FIREBASE_AUTH_EMULATOR_HOST", fake_.emulator_host());
    env.set("FIREBASE_API_KEY", kApiKey);
    // Makes the sign-in below prove the key as well: it succeeds only if the client sends the one
    // from FIREBASE_API_KEY.
    fake_.require_api_key(kApiKey);
    FirebaseAuthClient emulated;
    EXPECT_EQ(emulated.identity_toolkit_url(),
              "http://" + fake_.emulator_host() + "/identitytoolkit.googleapis.com/v1");
    fake_.add_user("c@example.com", "s3cret-pass");
    EXPECT_TRUE(emulated.sign_in_with_email_and_password("c@example.com", "s3cret-pass").ok());
}

TEST_F(FirebaseAuthClientFakeTest, ImprovedEmailPrivacyAnswersInvalidLoginCredentials) {
    fake_.add_user("p@example.com", "s3cret-pass");
    HttpRequest req;
    req.method = "PATCH";
    req.url = fake_.base_url() + std::string("/emulator/v1/projects/") + kProject + "/config";
    req.timeout_ms = 5000;
    // With this setting the service no longer tells whether an address is registered, so a wrong
    // password and an unknown address get the same answer, and a reset for an unknown address
    // reports success.
    req.body = R"({"emailPrivacyConfig":{"enableImprovedEmailPrivacy":true}})";
    req.headers = {{"Content-Type", "application/json"}};
    ASSERT_TRUE(HttpClient::perform(req).ok());
    // The first pair is spelled out with its type so that the compiler can deduce the type of the
    // braced list.
    for (const auto& [address, password] :
         {std::pair<std::string, std::string>{"p@example.com", "wrong-pass"},
          {"nobody@example.com", "whatever"}}) {
        auto r = client_->sign_in_with_email_and_password(address, password);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, "INVALID_LOGIN_CREDENTIALS");
    }
    EXPECT_TRUE(client_->send_password_reset_email("nobody@example.com").ok());
}

TEST_F(FirebaseAuthClientFakeTest, AWrongKeyIsRefusedWhenTheServiceKnowsItsKey) {
    // Without this call the fake accepts other keys, as "k" in the parity tests. A wrong key gives
    // 400, where a missing one gives 403.
    fake_.require_api_key(kApiKey);
    FirebaseAuthClient wrong("AIzaWrongKey-999", fake_.emulator_host());
    auto r = wrong.sign_in_with_email_and_password("a@example.com", "whatever");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, "API key not valid. Please pass a valid API key.");
}

TEST_F(FirebaseAuthClientFakeTest, NoSecretReachesOutputOrErrorTexts) {
    // Declared before the first client call, so output from any call in this test is captured.
    OutputCapture out;
    const std::string password = "Pa55word-secret";
    auto created = client_->create_user_with_email_and_password("s@example.com", password);
    ASSERT_TRUE(created.ok());
    const std::string id_token = created.value().at("idToken"), refresh = created.value().at("refreshToken");
    std::vector<Error> errors;
    // Generic because the results may differ in type. Successes are dropped, so the count below
    // also proves that each of the seven calls failed.
    auto collect = [&](const auto& r) {
        if (!r.ok()) errors.push_back(r.error());
    };
    // The wrong password contains the right one, so a message that quoted it would be caught by
    // the search for password.
    collect(client_->sign_in_with_email_and_password("s@example.com", password + "x"));
    // Exactly three failures for the next three calls, which fill errors[1] to errors[3]. By the
    // time the delay is set, none is left over.
    fake_.failures().fail_next(500, 3);
    collect(client_->sign_in_with_email_and_password("s@example.com", password));
    collect(client_->refresh(refresh));
    collect(client_->get_account_info(id_token));
    // The answer comes after 300 ms but the client waits only 50, so errors[4] is a timeout.
    fake_.failures().set_delay(300ms);
    client_->set_timeout_ms(50);
    collect(client_->refresh(refresh));
    fake_.failures().reset();
    HttpClient::close_connections();
    // Nothing is expected to listen on port 1, so the connection itself fails, giving errors[5]
    // and errors[6].
    FirebaseAuthClient nowhere(kApiKey, "127.0.0.1:1");
    collect(nowhere.sign_in_with_email_and_password("s@example.com", password));
    collect(nowhere.refresh(refresh));
    // One wrong password, three forced 500s, one timeout and two failed connections make seven.
    // The indexes below depend on this order.
    ASSERT_EQ(errors.size(), 7u);
    EXPECT_EQ(errors[3].kind, ErrorKind::Service);
    EXPECT_EQ(errors[4].kind, ErrorKind::Timeout);
    EXPECT_EQ(errors[5].kind, ErrorKind::Transport);
    for (const auto& e : errors) {
        const std::string text = e.describe();
        // The tokens are searched for as well as the key and password, because refresh and lookup
        // send them in their requests.
        for (const std::string& secret : {std::string(kApiKey), password, id_token, refresh})
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
    EXPECT_TRUE(out.console().empty());
    EXPECT_TRUE(out.log().empty());
}

// The code is the leading capital word, up to " : " if an explanation follows.
TEST(FirebaseAuthClientErrorCode, TakesTheLeadingCodeOnly) {
    auto code = [](const std::string& message) {
        return FirebaseAuthClient::error_code(Error{ErrorKind::Service, 400, message, {}});
    };
    EXPECT_EQ(code("EMAIL_EXISTS"), "EMAIL_EXISTS");
    EXPECT_EQ(code("WEAK_PASSWORD : Password should be at least 6 characters"), "WEAK_PASSWORD");
    EXPECT_EQ(code("TOO_MANY_ATTEMPTS_TRY_LATER : Access disabled"), "TOO_MANY_ATTEMPTS_TRY_LATER");
    // A plain sentence yields an empty string and not "API", so callers must be ready for a
    // service error without a code.
    EXPECT_EQ(code("API key not valid. Please pass a valid API key."), "");
    // The kind decides first: text that looks like a code does not count when the error did not
    // come from the service.
    EXPECT_EQ(FirebaseAuthClient::error_code(Error{ErrorKind::Transport, 0, "EMAIL_EXISTS", {}}), "");
}

}  // namespace
