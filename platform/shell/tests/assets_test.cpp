/*
 * Checks the shell's self-contained helpers without a window or event loop: request path to asset
 * name, lookup and unpacking in the built-in asset table, content type by extension, URL matching
 * against a scope list, and the text of the content security policy. The tests follow a request's
 * own order, since the name that `asset_path_for` yields is the kind of key that `find_asset`
 * searches for, and `decompress` then turns the entry it finds into text. The table comes from a
 * fixture, while the other inputs are written out here as tables of cases.
 */
#include "platform/shell/assets.hpp"

#include <gtest/gtest.h>

#include "platform/shell/csp.hpp"
#include "platform/shell/opener.hpp"

namespace shell_test {
// Declared by hand and not through a header, so the name and return type here have to be kept
// equal to the definition's.
platform::shell::AssetTable fixture_assets();
}

namespace platform::shell {
namespace {

TEST(AssetPath, MapsRequestPathsAndRefusesEveryEscape) {
    struct Case {
        const char* uri_path;
        std::optional<std::string> want;
    };
    // Dot segments are refused in plain and in percent-encoded form, so the check has to see
    // decoded text. An encoded slash, backslash or NUL is refused too and not turned into a
    // character of the name. An empty path and "/" mean index.html, but a directory such as
    // "/assets/" gets no index page.
    const Case cases[] = {
        {"", "index.html"},
        {"/", "index.html"},
        {"/?v=1", "index.html"},
        {"/app.js", "app.js"},
        {"/assets/a%20b.js?x=1#top", "assets/a b.js"},
        {"/assets/%C3%A9.css", "assets/\xC3\xA9.css"},
        {"/../secret", std::nullopt},
        {"/a/../b", std::nullopt},
        {"/./app.js", std::nullopt},
        {"/%2e%2e/secret", std::nullopt},
        {"/..%2fsecret", std::nullopt},
        {"/a%2fb", std::nullopt},
        {"/a%5cb", std::nullopt},
        {"/a%00b", std::nullopt},
        {"/a%zzb", std::nullopt},
        {"/a%2", std::nullopt},
        {"//app.js", std::nullopt},
        {"/assets/", std::nullopt},
        {"app.js", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri_path);
        EXPECT_EQ(asset_path_for(c.uri_path), c.want);
    }
}

TEST(AssetTable, GeneratedTableFindsDecompressesAndTypesEachFile) {
    AssetTable table = shell_test::fixture_assets();
    ASSERT_GE(table.size(), 3u);
    // Strictly less also rules out two entries with one path, which a sorted lookup could not tell
    // apart.
    for (size_t i = 1; i < table.size(); ++i)
        EXPECT_LT(table[i - 1].path, table[i].path) << "the table must stay sorted for lookups";

    const Asset* data = find_asset(table, "data.json");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->mime, "application/json");
    auto text = decompress(*data);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, "{\"name\": \"fixture\", \"list\": [1, 2, 3]}\n");
    EXPECT_EQ(find_asset(table, "index.html")->mime, "text/html; charset=utf-8");
    // "data.jso" sorts right beside "data.json", so a lookup that took the nearest entry without
    // comparing the whole name would fail here.
    EXPECT_EQ(find_asset(table, "missing.txt"), nullptr);
    EXPECT_EQ(find_asset(table, "data.jso"), nullptr);

    // Half of the compressed bytes is a stream without its end, which must be an error and not a
    // shortened text.
    Asset damaged = *data;
    damaged.brotli = damaged.brotli.substr(0, damaged.brotli.size() / 2);
    EXPECT_FALSE(decompress(damaged).has_value());
    // Here the stream is whole but the declared size is one byte more than it yields, so the size
    // has to be compared with the real output.
    damaged = *data;
    damaged.size += 1;
    EXPECT_FALSE(decompress(damaged).has_value());
}

TEST(AssetTable, ContentTypesComeFromTheExtension) {
    // Extensions match in either case. A leading dot starts no extension, and a dot in a directory
    // name does not count, so both fall back to the binary type.
    EXPECT_EQ(mime_for("a/b/app.JS"), "text/javascript; charset=utf-8");
    EXPECT_EQ(mime_for("font.woff2"), "font/woff2");
    EXPECT_EQ(mime_for("icon.svg"), "image/svg+xml");
    EXPECT_EQ(mime_for("README"), "application/octet-stream");
    EXPECT_EQ(mime_for(".hidden"), "application/octet-stream");
    EXPECT_EQ(mime_for("dir.js/file"), "application/octet-stream");
}

TEST(OpenerScope, AdmitsOnlyWhatAPatternMatchesWhole) {
    const std::vector<std::string> scope = {"mailto:*", "tel:*", "http://*", "https://*", "vscode://file/**",
                                            "cursor://file/**"};
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://example.com/a/b?c#d", true},
        {"http://127.0.0.1:8080/", true},
        {"mailto:someone@example.com", true},
        {"tel:+441234", true},
        {"vscode://file/home/me/project/main.cpp:12", true},
        {"cursor://file/x", true},
        {"vscode://settings/x", false},
        {"vscode://file", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com", false},
        {"xhttps://example.com", false},
        {"mivo-agent://open", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(scope_allows(scope, c.url), c.allowed);
    }
    // The first star takes "-" and the second has to stretch over "-b-" to reach the closing c.
    // With d at the end no split works. Two stars may both match nothing.
    EXPECT_TRUE(scope_matches("a*b*c", "a-b-b-c"));
    EXPECT_FALSE(scope_matches("a*b*c", "a-b-b-d"));
    EXPECT_TRUE(scope_matches("**", ""));
}

TEST(ContentSecurityPolicy, AdmitsLoopbackAndTheGivenHostsByRole) {
    std::string bare = app_content_security_policy();
    // `rfind` with position 0 can match at the start alone, so a result of 0 means the policy
    // begins with this text.
    EXPECT_EQ(bare.rfind("default-src 'self'; frame-src http://localhost:* http://127.0.0.1:*", 0), 0u) << bare;
    EXPECT_NE(bare.find("connect-src 'self' http://localhost:* http://127.0.0.1:* https://localhost:*"),
              std::string::npos);
    EXPECT_NE(bare.find("ws://127.0.0.1:* wss://localhost:*"), std::string::npos);
    // The semicolon at the end pins down that no further image source follows when no hosts are
    // given.
    EXPECT_NE(bare.find("img-src 'self' data: asset: https: blob: http://localhost:* http://127.0.0.1:*;"),
              std::string::npos);
    EXPECT_NE(bare.find("style-src 'self' 'unsafe-inline'; font-src 'self'; worker-src 'self' blob:"),
              std::string::npos);

    // One distinct host per role shows which directives each role reaches.
    CspHosts hosts;
    hosts.web = {"https://web.test"};
    hosts.hub = {"https://hub.test"};
    hosts.api = {"https://api.test"};
    std::string full = app_content_security_policy(hosts);
    // Cuts out one directive, so that a host listed elsewhere in the policy cannot satisfy a
    // check. For a last directive without a semicolon `end` is npos, and `substr` clips the huge
    // count to the end of the text.
    auto directive = [&](std::string_view name) {
        size_t start = full.find(std::string(name) + " ");
        size_t end = full.find(';', start);
        return full.substr(start, end - start);
    };
    EXPECT_NE(directive("frame-src").find("https://web.test https://hub.test"), std::string::npos);
    // API hosts may be connected to but not framed, and web hosts may be framed but do not supply
    // images; hub hosts are admitted in all three directives.
    EXPECT_EQ(directive("frame-src").find("https://api.test"), std::string::npos);
    EXPECT_NE(directive("connect-src").find("https://api.test https://web.test https://hub.test"), std::string::npos);
    EXPECT_NE(directive("img-src").find("https://hub.test"), std::string::npos);
    EXPECT_EQ(directive("img-src").find("https://web.test"), std::string::npos);
}

}  // namespace
}  // namespace platform::shell
