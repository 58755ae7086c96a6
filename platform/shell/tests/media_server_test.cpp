// The media server: what it answers for files in the scope and outside it, whole and in byte
// ranges, and what it refuses.
#include "platform/shell/media_server.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "mivo_testing/raw_http.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/http/client.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/csp.hpp"

namespace platform::shell {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;

// What one fetch brought back. When the head itself fails, status stays 0; when a later chunk
// fails, body keeps what had arrived and broken is set.
struct Got {
    unsigned status = 0;
    http::ResponseHead head;
    std::string body;
    bool broken = false;
};

// Each test gets its own folder with two files of equal content, of which only "song one.wav" is
// in the scope, and a server started on that scope.
class MediaServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Resolved once, so the path allowed in the scope and the path put into the URLs are the
        // same link-free one.
        root_ = fs::canonical(dir_.path());
        // The bytes repeat every 251, so a slice taken at a wrong offset differs from the expected
        // one unless it is off by a multiple of 251: offset 1000 holds 247, offset 2500 holds 241.
        for (int i = 0; i < 3000; ++i) content_ += static_cast<char>(i % 251);
        std::ofstream(root_ / "song one.wav", std::ios::binary) << content_;
        std::ofstream(root_ / "other.wav", std::ios::binary) << content_;
        ASSERT_TRUE(scope_.allow(root_ / "song one.wav").has_value());
        auto started = MediaServer::start(scope_);
        ASSERT_TRUE(started.has_value()) << started.error();
        server_ = std::move(started).value();
    }

    // Encodes spaces alone, which the file name here needs: "song one.wav" becomes
    // "song%20one.wav". The path is absolute, so it follows base() without a slash between them.
    std::string url_of(const fs::path& file) const {
        std::string encoded;
        for (char c : file.native()) encoded += c == ' ' ? std::string("%20") : std::string(1, c);
        return server_->base() + encoded;
    }

    Got fetch(const std::string& url, std::vector<http::Header> headers = {}, std::string method = "GET") {
        http::Request request;
        request.method = std::move(method);
        request.url = url;
        request.headers = std::move(headers);
        auto transfer = client_.start(std::move(request));
        EXPECT_TRUE(transfer.has_value());
        // The transfer is a parameter of the coroutine, not a capture, so it lives in the
        // coroutine's own frame for as long as the body is read. block_on keeps the test's thread
        // here until the result is there.
        return rt_.block_on([](http::Transfer t) -> boost::asio::awaitable<Got> {
            Got got;
            auto head = co_await t.head();
            if (!head.has_value()) {
                got.broken = true;
                co_return got;
            }
            got.status = head->status;
            got.head = *head;
            for (;;) {
                auto chunk = co_await t.next_chunk();
                // Two layers: a chunk without a value is a failed transfer, while a value holding
                // nothing is the regular end of the body.
                if (!chunk.has_value()) {
                    got.broken = true;
                    co_return got;
                }
                if (!*chunk) co_return got;
                got.body += **chunk;
            }
        }(std::move(transfer).value()));
    }

    mivo_testing::TempDir dir_;
    fs::path root_;
    std::string content_;
    asset_files::Scope scope_;
    std::unique_ptr<MediaServer> server_;
    platform::runtime::Runtime rt_{{.threads = 1, .blocking_threads = 1}};
    http::Client client_ = [] {
        http::ClientSettings s;
        s.direct = true;
        return http::Client::create(s).value();
    }();
};

TEST_F(MediaServerTest, ServesAScopedFileWholeAndInRanges) {
    const std::string url = url_of(root_ / "song one.wav");
    ASSERT_TRUE(url.starts_with(server_->origin() + "/m/"));
    Got whole = fetch(url);
    EXPECT_EQ(whole.status, 200u);
    EXPECT_EQ(whole.body, content_);
    EXPECT_EQ(whole.head.header("content-length"), "3000");
    EXPECT_EQ(whole.head.header("content-type"), "audio/wav");
    EXPECT_EQ(whole.head.header("accept-ranges"), "bytes");
    EXPECT_FALSE(whole.broken);

    struct Case {
        const char* range;
        // The slice of content_ expected back. Both ends of a range count, so 1000-1999 is 1000
        // bytes, and "-10" means the last ten, from 2990. The header then ends at 2990 + 10 - 1,
        // giving "bytes 2990-2999/3000".
        std::size_t start, length;
    } cases[] = {{"bytes=1000-1999", 1000, 1000}, {"bytes=2500-", 2500, 500}, {"bytes=-10", 2990, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        Got part = fetch(url, {{"Range", c.range}});
        EXPECT_EQ(part.status, 206u);
        EXPECT_EQ(part.body, content_.substr(c.start, c.length));
        EXPECT_EQ(part.head.header("content-range"), "bytes " + std::to_string(c.start) + "-" +
                                                         std::to_string(c.start + c.length - 1) + "/3000");
    }
    // The last offset is 2999, so a range from 3000 has no byte to give; the answer names the size
    // instead of a slice.
    Got unmet = fetch(url, {{"Range", "bytes=3000-"}});
    EXPECT_EQ(unmet.status, 416u);
    EXPECT_EQ(unmet.head.header("content-range"), "bytes */3000");

    Got head = fetch(url, {}, "HEAD");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.head.header("content-length"), "3000");
    EXPECT_TRUE(head.body.empty());
}

// The port is open to every local user: a wrong token is answered from the head, whatever body
// it says follows, and that body is never read.
TEST_F(MediaServerTest, AStrangerIsAnsweredFromItsHead) {
    const std::string base = server_->base();
    const std::string host = base.substr(std::string("http://").size(), base.find("/m/") - std::string("http://").size());
    std::string path = base.substr(base.find("/m/"));
    // Changes the last character of the token to a different one, so the length and form stay
    // right and only the value is wrong.
    path.back() = path.back() == '0' ? '1' : '0';
    // The head promises 8388608 bytes and only 1000 follow, so a server that waited for the whole
    // body would not come to answer.
    const std::string got = mivo_testing::raw_exchange(
        static_cast<unsigned short>(std::stoi(host.substr(host.find(':') + 1))),
        "POST " + path + "/x.wav HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 8388608\r\n\r\n" +
            std::string(1000, 'a'));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 404")) << got;
    EXPECT_TRUE(got.ends_with("not found")) << got;
}

TEST_F(MediaServerTest, RefusesWhatIsNotAScopedFileAskedRightly) {
    const std::string song = url_of(root_ / "song one.wav");
    std::string wrong_token = song;
    // An index counted back from the end of base(), inside the token. As the song's URL begins
    // with base(), the same index fits there.
    const std::size_t token_at = server_->base().size() - 5;
    wrong_token[token_at] = wrong_token[token_at] == 'a' ? 'b' : 'a';
    // With the right token, a path the scope does not hold gives 403; a wrong or absent token
    // gives 404, even for a file that exists.
    struct Case {
        const char* name;
        std::string url;
        std::vector<http::Header> headers;
        std::string method;
        unsigned status;
    } cases[] = {
        {"a file outside the scope", url_of(root_ / "other.wav"), {}, "GET", 403},
        {"the scoped file through a dot", server_->base() + root_.native() + "/%2E/song%20one.wav", {}, "GET", 403},
        {"another token", wrong_token, {}, "GET", 404},
        {"no token", server_->origin() + (root_ / "other.wav").native(), {}, "GET", 404},
        {"a query", song + "?x=1", {}, "GET", 404},
        {"another host name", song, {{"Host", "rebound.example:80"}}, "GET", 403},
        {"a write", song, {}, "PUT", 405},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Got got = fetch(c.url, c.headers, c.method);
        EXPECT_EQ(got.status, c.status);
        // Both files have this content, so a refusal that still leaked either one would be caught
        // here.
        EXPECT_FALSE(got.body == content_);
    }
    // Swapped for a link after it was allowed: not served.
    fs::remove(root_ / "song one.wav");
    // The name is still the allowed one and the target holds the same bytes, so the refusal can
    // only come from what the path has become.
    fs::create_symlink(root_ / "other.wav", root_ / "song one.wav");
    EXPECT_EQ(fetch(song).status, 404u);
}

TEST(MediaSource, TheMediaServerJoinsOnlyTheMediaDirective) {
    const std::string origin = "http://127.0.0.1:4242";
    EXPECT_EQ(with_media_source("default-src 'self'; media-src 'self' asset:; style-src 'self'", origin),
              "default-src 'self'; media-src 'self' asset: http://127.0.0.1:4242; style-src 'self'");
    EXPECT_EQ(with_media_source("default-src 'self'; media-src 'self'", origin),
              "default-src 'self'; media-src 'self' http://127.0.0.1:4242");
    // "x-media-src:" contains the directive's name inside a source of img-src, so a plain text
    // search would match it; the policy must come back unchanged. An empty policy stays empty too,
    // instead of gaining a directive.
    EXPECT_EQ(with_media_source("default-src 'self'; img-src x-media-src:", origin),
              "default-src 'self'; img-src x-media-src:");
    EXPECT_EQ(with_media_source("", origin), "");
    const std::string app = app_content_security_policy();
    // Ties the join to the app's real policy: its media-src has to end in the sources shown here
    // for the origin to land after them.
    EXPECT_NE(with_media_source(app, origin).find("media-src 'self' asset: " + origin), std::string::npos);
}

}  // namespace
}  // namespace platform::shell
