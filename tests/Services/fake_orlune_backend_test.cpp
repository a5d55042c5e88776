/*
 * Starts a fake backend for each test and checks its two POST endpoints over real HTTP. The post
 * helper sends a JSON body through HttpClient, while the setters and assigned() reach into the
 * same fake_ directly to script an answer or read what a request left behind. A setter has to run
 * before the request it is meant to shape.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "Services/HttpClient.h"
#include "devstack/FakeOrluneBackend.h"

namespace {

using devstack::FakeOrluneBackend;
using nlohmann::json;

class FakeOrluneBackendTest : public ::testing::Test {
protected:
    void SetUp() override { fake_.start(); }
    // Runs while fake_ still exists, since gtest destroys the fixture only after TearDown.
    void TearDown() override { HttpClient::close_connections(); }

    HttpResponse post(const std::string& path, const std::string& body) {
        auto r = HttpClient::send_json("POST", fake_.base_url() + path, body, 5000);
        EXPECT_TRUE(r.ok());
        // A failed call has already been recorded, so an empty response lets the test go on
        // instead of reading a missing value.
        return r.ok() ? r.value() : HttpResponse{};
    }

    FakeOrluneBackend fake_;
};

TEST_F(FakeOrluneBackendTest, AssignsAndForgetsUsers) {
    fake_.set_assignment("server-7", "STABLE_DIFF_KEY_B");
    auto r = post("/assignServer", R"({"userId":"u1"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body), json({{"server_id", "server-7"}, {"api_key", "STABLE_DIFF_KEY_B"}}));
    EXPECT_EQ(fake_.assigned(), (std::map<std::string, std::string>{{"u1", "server-7"}}));

    r = post("/decrementServerUser", R"({"userId":"u1"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(json::parse(r.body).contains("message"));
    EXPECT_TRUE(fake_.assigned().empty());

    // No body, no userId, an empty one, a number and an array: both endpoints refuse these alike.
    for (const char* bad : {"", "{}", R"({"userId":""})", R"({"userId":5})", "[1]"}) {
        SCOPED_TRACE(bad);
        for (const char* path : {"/assignServer", "/decrementServerUser"}) {
            r = post(path, bad);
            EXPECT_EQ(r.status, 400);
            EXPECT_TRUE(json::parse(r.body).at("error").is_string());
        }
    }
}

TEST_F(FakeOrluneBackendTest, ScriptedAnswers) {
    using A = FakeOrluneBackend::Answer;
    fake_.set_unavailable_error("All servers are full");
    fake_.set_assign_answer(A::Unavailable);
    auto r = post("/assignServer", R"({"userId":"u1"})");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(json::parse(r.body), json({{"error", "All servers are full"}}));

    // No assignment is set in this test, so server-1 and STABLE_DIFF_KEY_A below are the fake's
    // defaults.
    fake_.set_assign_answer(A::LacksServerId);
    EXPECT_EQ(json::parse(post("/assignServer", R"({"userId":"u1"})").body),
              json({{"api_key", "STABLE_DIFF_KEY_A"}}));
    fake_.set_assign_answer(A::LacksApiKey);
    EXPECT_EQ(json::parse(post("/assignServer", R"({"userId":"u1"})").body),
              json({{"server_id", "server-1"}}));

    fake_.set_leave_answer(A::NotJson);
    r = post("/decrementServerUser", R"({"userId":"u1"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, FakeOrluneBackend::not_json_body());
    // With exceptions off, the parser returns a discarded value for bad JSON.
    EXPECT_TRUE(json::parse(r.body, nullptr, false).is_discarded());
    fake_.set_leave_answer(A::Unavailable);
    EXPECT_EQ(post("/decrementServerUser", R"({"userId":"u1"})").status, 503);
}

}  // namespace
