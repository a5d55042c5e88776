/*
 * Runs a table of addresses through settings::gateway_from and compares the on, url and error of
 * each answer. An accepted address keeps its letter case, port and path but loses its trailing
 * slashes; a refused one leaves url empty.
 */
#include "Core/Settings.h"

#include <gtest/gtest.h>

namespace {

TEST(Settings, GatewayTakesHttpsOrLoopbackHttpOnly) {
    struct Case {
        const char* value;
        bool on;
        const char* url;
    };
    // The host is judged whole, not by how it begins: 127.0.0.1.evil.example is no loopback
    // address. A user name before the host is refused even with https.
    const Case cases[] = {
        {"", false, ""},
        {"https://gw.example.org", true, "https://gw.example.org"},
        {"https://gw.example.org/", true, "https://gw.example.org"},
        {"HTTPS://GW.example.org:8443/base//", true, "HTTPS://GW.example.org:8443/base"},
        {"http://127.0.0.1:8090", true, "http://127.0.0.1:8090"},
        {"http://127.3.2.1", true, "http://127.3.2.1"},
        {"http://localhost:9", true, "http://localhost:9"},
        {"http://[::1]:8090/", true, "http://[::1]:8090"},
        {"http://gw.example.org", false, ""},
        {"http://127.0.0.1.evil.example", false, ""},
        {"http://localhost.evil.example", false, ""},
        {"http://user@127.0.0.1", false, ""},
        {"https://user:pw@gw.example.org", false, ""},
        {"ftp://127.0.0.1", false, ""},
        {"gw.example.org", false, ""},
        {"https://", false, ""},
    };
    for (const auto& c : cases) {
        const auto g = settings::gateway_from(c.value);
        EXPECT_EQ(g.on, c.on) << c.value;
        EXPECT_EQ(g.url, c.url) << c.value;
        // Set but unusable says why; unset is simply direct mode.
        EXPECT_EQ(g.error.empty(), c.on || *c.value == '\0') << c.value;
    }
}

}  // namespace
