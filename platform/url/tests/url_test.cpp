#include "platform/url/url.hpp"

#include <gtest/gtest.h>

namespace platform::url {
namespace {

TEST(Url, SpecialSchemesReadTheAuthorityAsABrowserDoes) {
    struct Case {
        const char* text;
        const char* scheme;
        const char* host;
        int port;  // -1: none kept
        const char* path;
    };
    const Case cases[] = {
        // A backslash ends the authority, so the text after "@" is path, not host.
        {"http://evil.test\\@good.test", "http", "evil.test", -1, "/@good.test"},
        {"http://user:pw@good.test:8080/a\\b?q#f", "http", "good.test", 8080, "/a/b"},
        {"HTTPS://Example.COM:443", "https", "example.com", -1, "/"},
        {"http://example.com:80/", "http", "example.com", -1, "/"},
        {"http://example.com:/x", "http", "example.com", -1, "/x"},
        {"http:\\\\example.com", "http", "example.com", -1, "/"},
        {"http:example.com/p", "http", "example.com", -1, "/p"},
        {"  http://exa\tmple.com\n ", "http", "example.com", -1, "/"},
        {"http://a@b@c.test/", "http", "c.test", -1, "/"},
        {"http://%65xample.com", "http", "example.com", -1, "/"},
        {"http://b\xC3\xBC" "cher.example/", "http", "xn--bcher-kva.example", -1, "/"},
        {"http://0x7f.1/", "http", "127.0.0.1", -1, "/"},
        {"http://2130706433/", "http", "127.0.0.1", -1, "/"},
        {"http://0177.0.0.1:3000", "http", "127.0.0.1", 3000, "/"},
        {"http://192.168.0.1./", "http", "192.168.0.1", -1, "/"},
        {"http://[0:0:0:0:0:0:0:1]:8443/", "http", "[::1]", 8443, "/"},
        {"http://[2001:DB8:0:0:1:0:0:1]/", "http", "[2001:db8::1:0:0:1]", -1, "/"},
        {"ws://localhost:80/", "ws", "localhost", -1, "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = parse(c.text);
        ASSERT_TRUE(url.has_value()) << url.error().message;
        EXPECT_EQ(url->scheme, c.scheme);
        EXPECT_EQ(url->host, c.host);
        if (c.port < 0)
            EXPECT_FALSE(url->port.has_value());
        else
            EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->path, c.path);
    }
}

TEST(Url, SerialisesAsABrowserDoes) {
    struct Case {
        const char* text;
        const char* href;
    };
    const Case cases[] = {
        {"HTTPS://Example.COM:443", "https://example.com/"},
        {"http://evil.test\\@good.test", "http://evil.test/@good.test"},
        {"http://0x7f.1:8080/a/./b/../c?x=1#top", "http://127.0.0.1:8080/a/c?x=1#top"},
        {"http://h.test/a/%2e%2E/b/.", "http://h.test/b/"},
        {"http://h.test/..", "http://h.test/"},
        {"http://h.test/a b/\xC3\xA9?q=a b'\"#f g", "http://h.test/a%20b/%C3%A9?q=a%20b%27%22#f%20g"},
        {"http://us er:p@ss@h.test/%41", "http://us%20er:p%40ss@h.test/%41"},
        {"http://[0:0::1]:3000/mcp", "http://[::1]:3000/mcp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = parse(c.text);
        ASSERT_TRUE(url.has_value()) << url.error().message;
        EXPECT_EQ(url->href(), c.href);
    }
    auto url = parse("https://h.test/mcp?k=v#frag");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(false), "https://h.test/mcp?k=v");
}

TEST(Url, RefusesWhatNoBrowserWouldLoad) {
    const char* cases[] = {
        "example.com",                // no scheme
        "://example.com",             //
        "http://",                    // no host
        "http://user@/x",             // credentials, no host
        "http://example.com:65536/",  // port out of range
        "http://example.com:8o/",     // port not a number
        "http://256.0.0.1/",          // IPv4 part too large
        "http://1.2.3.4.5/",          // too many parts
        "http://0x100000000/",        // past 32 bits
        "http://[::1/",               // bracket not closed
        "http://[::g]/",              //
        "http://exa mple.com/",       // forbidden host characters
        "http://ex%20ample.com/",     //  (also after decoding)
        "http://a<b.com/",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse(text).has_value());
    }
}

TEST(Url, OtherSchemesKeepTheirTextAndOriginsCompareParsedParts) {
    auto file = parse("file:///etc/passwd");
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->scheme, "file");
    EXPECT_EQ(file->path, "/etc/passwd");
    EXPECT_FALSE(file->is_special());

    auto a = parse("https://api.example.com/v1");
    auto b = parse("HTTPS://API.example.com:443/other");
    auto c = parse("http://api.example.com/v1");
    ASSERT_TRUE(a.has_value() && b.has_value() && c.has_value());
    EXPECT_TRUE(same_origin(*a, *b));
    EXPECT_FALSE(same_origin(*a, *c));
    EXPECT_EQ(b->origin(), "https://api.example.com");

    for (const char* loopback : {"http://localhost:1/", "http://127.9.9.9/", "http://[::1]/", "http://app.localhost/"}) {
        auto url = parse(loopback);
        ASSERT_TRUE(url.has_value());
        EXPECT_TRUE(url->is_loopback()) << loopback;
    }
    for (const char* remote : {"http://localhost.evil.test/", "http://128.0.0.1/", "http://notlocalhost/"}) {
        auto url = parse(remote);
        ASSERT_TRUE(url.has_value());
        EXPECT_FALSE(url->is_loopback()) << remote;
    }
}

TEST(Url, FormPairsDecodeNamesAndValues) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* query;
        Pairs pairs;
    };
    const Case cases[] = {
        {"", {}},
        {"a=1&b", {{"a", "1"}, {"b", ""}}},
        {"&&x=a=b&", {{"x", "a=b"}}},
        {"api%4Bey=v+w&my+token=%zz", {{"apiKey", "v w"}, {"my token", "%zz"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(form_pairs(c.query), c.pairs);
    }
}

}  // namespace
}  // namespace platform::url
