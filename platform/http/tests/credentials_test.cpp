/*
 * Runs a table of URLs through may_carry_credentials and checks which ones may carry secrets,
 * naming the failing URL through SCOPED_TRACE.
 */
#include "platform/http/credentials.hpp"

#include <utility>

#include <gtest/gtest.h>

namespace platform::http {
namespace {

TEST(Credentials, OnlyHttpsOrPlainLoopbackHttp) {
    const std::pair<const char*, bool> cases[] = {
        {"https://gw.example.com/agent/v1", true},
        {"HTTPS://gw.example.com", true},
        {"http://127.0.0.1:3001", true},
        {"http://127.8.9.10", true},
        {"http://localhost:8080/x", true},
        {"http://LocalHost", true},
        {"http://[::1]:9", true},
        {"http://gw.example.com", false},
        {"http://127.0.0.1:@evil.test", false},
        {"http://user@localhost", false},
        {"http://evil.test\\@127.0.0.1", false},
        {"http://2130706433", false},
        {"ftp://127.0.0.1", false},
        {"//127.0.0.1", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& [url, want] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(may_carry_credentials(url), want);
    }
}

}  // namespace
}  // namespace platform::http
