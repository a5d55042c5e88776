// Outside services that answer with too much, too deep or nonsense: every
// client fails that one request clearly and nothing crashes.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "Handlers/GenerationHandler.h"
#include "Handlers/GptHandler.h"
#include "Services/FirebaseAuthClient.h"
#include "Services/FirebaseDatabase.h"
#include "Services/HttpClient.h"
#include "Services/ServiceAccount.h"
#include "Services/SpotifyClient.h"
#include "TestSupport.h"
#include "devstack/FakeFirebaseDatabase.h"
#include "devstack/FakeServer.h"

namespace {

using nlohmann::json;
using testing_support::EnvGuard;
using testing_support::OutputCapture;
namespace caps = settings::max_body_bytes;

// {"pad":"xxx…"} of exactly `size` bytes: valid JSON right up to the cap.
std::string padded_object(size_t size) {
    // Head and tail take 10 bytes, so a size of 20 gives 10 letters. A size below 10 would wrap
    // the unsigned subtraction.
    const std::string head = "{\"pad\":\"", tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// The image service's answer that crashed the renderer: an address, then
// 80 000 levels of arrays (fewer where the cap would refuse that many).
std::string deep_answer(size_t cap = SIZE_MAX) {
    // A level costs two bytes, one for each bracket, and 64 bytes are kept for the 45 around them.
    // A cap of 100 064 thus gives 50 000 levels, and the answer stays below the cap.
    const size_t levels = std::min<size_t>(80'000, (cap - 64) / 2);
    return R"({"output":["https://img.example/1.png"],"a":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}";
}

// Answers every request on every path with what `answer` gives: a fixed body
// (with its Content-Length), a chunked one of a given size, or a chunked one
// that never ends (until the client hangs up).
class HostileServer : public devstack::FakeServer {
public:
    enum class Mode { Fixed, Chunked, Endless };

    HostileServer() {
        // The handler reads the mode at each request, so serve() can change the answer while the
        // server runs.
        auto handler = [this](const httplib::Request&, httplib::Response& res) { answer(res); };
        server().Get(".*", handler);
        server().Post(".*", handler);
        server().Put(".*", handler);
        server().Patch(".*", handler);
        server().Delete(".*", handler);
    }

    // chunked_size counts only in Chunked mode and must not exceed the body's length, because the
    // provider reads the body up to that offset. Call this between requests, as an answer being
    // written still reads these members.
    void serve(Mode mode, std::string body, size_t chunked_size = 0) {
        mode_ = mode;
        body_ = std::move(body);
        chunked_size_ = chunked_size;
    }

private:
    void answer(httplib::Response& res) {
        if (mode_ == Mode::Fixed) {
            res.set_content(body_, "application/json");
            return;
        }
        // For an endless answer the total is a number the offset won't reach in practice, so
        // done() isn't called.
        const size_t total = mode_ == Mode::Chunked ? chunked_size_ : SIZE_MAX;
        // The provider runs after answer() has returned. The total is therefore copied into it,
        // and the body is read from the member, not from a local.
        res.set_chunked_content_provider("application/json", [this, total](size_t offset, httplib::DataSink& sink) {
            // Blanks are allowed before a JSON value, so the endless answer gives a reader no
            // syntax error to stop at.
            static const std::string block = std::string(64 * 1024, ' ');
            if (offset >= total) {
                sink.done();
                return true;
            }
            // The chunked body is the padded object, written in blocks.
            const size_t n = std::min(block.size(), total - offset);
            // A body of 100 000 bytes goes out as 65 536 and then 34 464. The write's result is
            // passed on, so a failed write after the client hangs up ends the endless answer too.
            return sink.write(mode_ == Mode::Chunked ? body_.data() + offset : block.data(), n);
        });
    }

    Mode mode_ = Mode::Fixed;
    std::string body_;
    size_t chunked_size_ = 0;
};

// Makes a new RSA key as unencrypted PEM, since no cipher or password is given. The data pointer
// refers to the BIO's own memory and has no terminating zero, so the text is copied by length
// before the BIO is freed.
std::string rsa_key_pem() {
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    EVP_PKEY_free(pkey);
    return pem;
}

// One outside request of one client against the hostile server: gives the
// failure's text ("" when the request succeeded).
using Call = std::function<std::string(const std::string& base_url, const std::string& host_port)>;

// The name labels failures in the loops, and the cap is the exact limit that the call's error text
// must mention.
struct Client {
    const char* name;
    size_t cap;
    Call call;
};

// Success becomes an empty string, so the tests can treat all clients alike by looking only at
// text.
template <class T>
std::string failure_of(const Result<T>& r) {
    return r.ok() ? "" : r.error().describe();
}

class HostileAnswersTest : public ::testing::Test {
protected:
    // Generating a 2048-bit key takes time, so one key serves the whole suite. The tests only read
    // it.
    static void SetUpTestSuite() { key_pem_ = new std::string(rsa_key_pem()); }
    static void TearDownTestSuite() { delete key_pem_; }

    // The server starts first because its address goes into the variables. GptHandler takes no
    // arguments in these tests, so the environment is what directs it here.
    void SetUp() override {
        server_.start();
        env_.set("Chat_Gpt_Key", "sk-test-key-0123456789");
        env_.set("OPENAI_BASE_URL", server_.base_url());
        env_.set("STABLE_DIFF_BASE_URL", server_.base_url());
        env_.set("STABLE_DIFF_KEY_T", "sd-test-key-0123456789");
    }
    void TearDown() override { HttpClient::close_connections(); }

    // Every client whose answers come from outside, with its cap. Console
    // lines of the handlers are read back as their failure text.
    std::vector<Client> clients() {
        // Each call builds its client anew, so no client object carries state from one hostile
        // answer to the next. The key is copied into the one lambda that needs it.
        const std::string pem = *key_pem_;
        return {
            {"Spotify", caps::kSpotify,
             [](const std::string& base, const std::string&) {
                 return failure_of(SpotifyClient("token", base).currently_playing());
             }},
            {"chat", caps::kChat,
             [](const std::string&, const std::string&) {
                 // findMood gives only an empty optional on failure, so the reason is taken from
                 // the first captured console line. at(0) throws if nothing was printed.
                 OutputCapture cap;
                 const auto mood = GptHandler().findMood("Song", "Artist");
                 return mood ? std::string() : cap.console().at(0);
             }},
            {"text-to-image", caps::kTextToImage,
             [](const std::string&, const std::string&) {
                 OutputCapture cap;
                 GenerationHandler handler("STABLE_DIFF_KEY_T");
                 // The replacement returns at once, so waiting on failure doesn't slow the test.
                 handler.set_sleeper([](std::chrono::milliseconds) {});
                 const auto url = handler.generate_image("a lake", "model", 1);
                 return url ? std::string() : cap.console().back();
             }},
            {"Identity Toolkit", caps::kIdentityToolkit,
             [](const std::string&, const std::string& host) {
                 return failure_of(FirebaseAuthClient("api-key-0123", host).sign_in_with_email_and_password(
                     "a@x.test", "password-1"));
             }},
            {"Secure Token", caps::kTokenExchange,
             [](const std::string&, const std::string& host) {
                 return failure_of(FirebaseAuthClient("api-key-0123", host).refresh("refresh-token-1"));
             }},
            {"service-account token", caps::kTokenExchange,
             [pem](const std::string& base, const std::string&) {
                 // token_uri sends the token request to the hostile server. The key has to be a
                 // real one, because the account must load before any request can be made.
                 auto account = ServiceAccount::from_json(
                     json{{"type", "service_account"},
                          {"client_email", "db@demo.iam.gserviceaccount.com"},
                          {"private_key", pem},
                          {"token_uri", base + "/token"}}
                         .dump());
                 // The prefix tells a rejected test account apart from a failure caused by the
                 // server's answer.
                 if (!account.ok()) return "key: " + account.error().describe();
                 return failure_of(account.value()->access_token());
             }},
            {"Realtime Database", caps::kDatabase,
             [](const std::string&, const std::string& host) {
                 // The host argument overrides the https address, so the request reaches the local
                 // server.
                 return failure_of(FirebaseDatabase::create("https://demo.firebaseio.com", nullptr, host)
                                       ->get({"users"}));
             }},
        };
    }

    // The Firebase clients take host and port without a scheme, unlike the others, which get the
    // full base URL.
    std::string host_port() const { return "127.0.0.1:" + std::to_string(server_.port()); }

    static std::string* key_pem_;
    HostileServer server_;
    EnvGuard env_;
};

std::string* HostileAnswersTest::key_pem_ = nullptr;

TEST_F(HostileAnswersTest, DeepAnswerIsAMalformedAnswerForEveryClient) {
    for (const Client& c : clients()) {
        SCOPED_TRACE(c.name);
        // Sized by the client's own cap, so the nesting is the only thing wrong. An error about
        // size would mean the depth was never tested, hence the check on "larger than" below.
        server_.serve(HostileServer::Mode::Fixed, deep_answer(c.cap));
        const std::string failure = c.call(server_.base_url(), host_port());
        EXPECT_FALSE(failure.empty());
        EXPECT_EQ(failure.find("larger than"), std::string::npos) << failure;
    }
}

// The limit counts the outer object: 63 arrays inside it make 64 levels.
TEST_F(HostileAnswersTest, DeepImageAnswerIsLoggedAsReceivedWithoutCrashing) {
    // 64 levels are still an answer: its address is used and its text is
    // logged as received, cut short.
    const std::string deep_ok = R"({"output":["https://img.example/1.png"],"a":)" + std::string(63, '[') +
                                std::string(63, ']') + "}";
    server_.serve(HostileServer::Mode::Fixed, deep_ok);
    OutputCapture cap;
    GenerationHandler handler("STABLE_DIFF_KEY_T");
    EXPECT_EQ(handler.generate_image("a lake", "model", 1), "https://img.example/1.png");
    EXPECT_TRUE(cap.log_has("INFO:root:[GENERATE_IMAGE] API Response: " + deep_ok));

    server_.serve(HostileServer::Mode::Fixed, deep_answer());
    // Drops the lines of the successful call, so the check below sees only the failing one.
    cap.clear();
    handler.set_sleeper([](std::chrono::milliseconds) {});
    EXPECT_EQ(handler.generate_image("a lake", "model", 2), std::nullopt);
    EXPECT_TRUE(cap.console_has("Error generating image on attempt 2: the answer is not JSON: a lake"));
}

// Each cap is exact: an answer of the cap's size is read, one byte more fails
// that request as too large, whether its length was announced or not.
TEST_F(HostileAnswersTest, OverCapAnswerFailsEveryClient) {
    for (const Client& c : clients()) {
        SCOPED_TRACE(c.name);
        if (c.cap <= caps::kChat) {  // the database's 64 MiB would make this slow
            const std::string at_cap = padded_object(c.cap);
            server_.serve(HostileServer::Mode::Chunked, at_cap, at_cap.size());
            // A padded object isn't a useful answer, so the call may still fail. Only a complaint
            // about size would be wrong here.
            EXPECT_EQ(c.call(server_.base_url(), host_port()).find("larger than"), std::string::npos);
        }

        const std::string over = padded_object(c.cap + 1);
        // Without a Content-Length the client learns the size only by counting what arrives, so
        // this covers the check made while reading.
        server_.serve(HostileServer::Mode::Chunked, over, over.size());
        std::string failure = c.call(server_.base_url(), host_port());
        EXPECT_NE(failure.find("larger than " + std::to_string(c.cap) + " bytes"), std::string::npos) << failure;

        // The same bytes with their length announced must give the same error as the chunked ones.
        server_.serve(HostileServer::Mode::Fixed, over);
        failure = c.call(server_.base_url(), host_port());
        EXPECT_NE(failure.find("larger than " + std::to_string(c.cap) + " bytes"), std::string::npos) << failure;
        // An answer cut at the cap leaves bytes unread, so the next client starts on new
        // connections.
        HttpClient::close_connections();
    }
}

TEST_F(HostileAnswersTest, NeverEndingAnswerIsCutAtTheCap) {
    server_.serve(HostileServer::Mode::Endless, "");
    auto db = FirebaseDatabase::create("https://demo.firebaseio.com", nullptr, host_port());
    auto r = db->get({"users"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::TooLarge);
    EXPECT_NE(r.error().message.find("larger than " + std::to_string(caps::kDatabase) + " bytes"),
              std::string::npos);

    HttpRequest req;
    req.url = server_.base_url() + "/stream";
    // The long timeout leaves the cap as the reason for stopping. With 100 000 bytes allowed, the
    // second block of 65 536 crosses it.
    req.timeout_ms = 60'000;
    req.max_body_bytes = 100'000;
    auto small = HttpClient::perform(req);
    ASSERT_FALSE(small.ok());
    EXPECT_EQ(small.error().kind, ErrorKind::TooLarge);
    // Zero doesn't mean "no limit": such a request is refused as a configuration error.
    req.max_body_bytes = 0;
    EXPECT_EQ(HttpClient::perform(req).error().kind, ErrorKind::Config);
}

// expires_in as a number and as text, both beyond what a clock can hold.
TEST_F(HostileAnswersTest, OutOfRangeExpiryIsAMalformedTokenAnswer) {
    // An empty seconds means that both readers must refuse the value.
    struct Case {
        const char* expires_in;  // JSON text of the member
        std::optional<long long> seconds;
    };
    // 9300000000 seconds are 9.3e18 nanoseconds, just above the signed 64-bit maximum of about
    // 9.22e18. 18446744073709551615 is the largest unsigned 64-bit number and would turn into -1
    // in a signed one. Zero is accepted, but a trailing blank in text isn't.
    const Case cases[] = {
        {"3599", 3599},         {"\"3600\"", 3600},          {"0", 0},
        {"1e300", {}},          {"\"1e300\"", {}},           {"9300000000", {}},
        {"\"9300000000\"", {}}, {"18446744073709551615", {}}, {"\"99999999999999999999\"", {}},
        {"-1", {}},             {"\"12 \"", {}},             {"null", {}},
        {"[3600]", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expires_in);
        HttpResponse resp;
        resp.status = 200;
        // The value is pasted in as raw JSON, so numbers, text, null and arrays reach the readers
        // with their own type. The body has token members for both readers.
        resp.body = std::string(R"({"access_token":"ya29.t","id_token":"i","expires_in":)") + c.expires_in + "}";
        auto token = ServiceAccount::read_token_answer(resp);
        auto refreshed = FirebaseAuthClient::read_answer(resp, {});
        EXPECT_EQ(token.ok(), c.seconds.has_value());
        EXPECT_EQ(refreshed.ok(), c.seconds.has_value());
        if (token.ok()) {
            EXPECT_EQ(token.value().expires_in, *c.seconds);
        } else {
            EXPECT_EQ(token.error().kind, ErrorKind::Parse);
        }
    }
}

// The sequences the key check once let through, for the client and the stand-in alike.
TEST_F(HostileAnswersTest, DatabaseKeysFollowStrictUtf8) {
    struct Case {
        const char* key;
        bool valid;
    };
    // The valid cases sit right at the limits: U+D7FF is the last code point before the
    // surrogates, and U+10FFFF is the last of all. "a\xE2\x82" breaks off inside a three-byte
    // sequence.
    const Case cases[] = {
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xE0\x80\xAF", false},      // overlong '/'
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xC0\xAF", false},          {"a\xE2\x82", false},
        {"caf\xC3\xA9", true},        {"\xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},   {"\xED\x9F\xBF", true},
    };
    devstack::FakeFirebaseDatabase fake;
    fake.start();
    for (const Case& c : cases) {
        SCOPED_TRACE(HttpClient::url_encode(c.key));
        EXPECT_EQ(!FirebaseDatabase::key_problem(c.key).has_value(), c.valid);
        // Sent with HttpClient directly, because the database client would refuse a bad key itself
        // and the fake's own check would never run.
        HttpRequest req;
        req.method = "PUT";
        req.url = fake.base_url() + "/users/" + HttpClient::url_encode(c.key) + ".json";
        req.body = "1";
        req.timeout_ms = 5000;
        req.headers = {{"Authorization", "Bearer owner"}};
        auto r = HttpClient::perform(req);
        // ok() means that an answer arrived, even one with status 400, so the status is compared
        // separately.
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value().status, c.valid ? 200 : 400);
    }
    // This fake is a local that is destroyed before TearDown runs, so its connections are closed
    // here.
    HttpClient::close_connections();
}

TEST_F(HostileAnswersTest, RetryAfterAboveAnHourIsAnHourAndUnreadableIsNotPassedOn) {
    // "0030" is read as decimal 30, not octal. A number too long for any integer still counts as a
    // long wait and becomes 3600, while a sign, an exponent, an empty text or a date gives no
    // value.
    for (const auto& [value, expected] : std::vector<std::pair<std::string, std::optional<long>>>{
             {"30", 30}, {"0030", 30}, {"3600", 3600}, {"86401", 3600}, {"99999999999999999999999", 3600},
             {"-5", {}}, {"1e3", {}}, {"", {}}, {"Wed, 21 Oct 2026 07:28:00 GMT", {}}}) {
        SCOPED_TRACE(value);
        HttpResponse resp;
        resp.status = 429;
        resp.headers = {{"retry-after", value}};
        EXPECT_EQ(SpotifyClient::refusal(resp).retry_after, expected);
    }
}

}  // namespace
