/*
 * Tests the updater at three levels: the plain rules for versions, dates, address placeholders and
 * release documents; checks and downloads against a local archive host; and the installation of an
 * unpacked release over an existing folder. The network tests share a fixture whose host, signing
 * key and cache folder live for one test, and they drive the updater's coroutines to the end
 * through a small blocking helper. After a refused download or archive the tests also look at the
 * disk, to see that nothing was kept or replaced.
 */
#include "platform/updater/updater.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "mivo_testing/archive_host.hpp"
#include "mivo_testing/minisign.hpp"
#include "mivo_testing/tar_gz.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/crypto/base64.hpp"

namespace platform::updater {
namespace {

namespace asio = boost::asio;
using mivo_testing::ArchiveReply;

// Blocks until the coroutine has finished: io.run() returns once no work is left, so the future is
// already set when get() reads it. An exception thrown in the task comes out of get() and fails
// the test.
template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return future.get();
}

UpdaterConfig base_config() {
    UpdaterConfig config;
    config.current_version = "5.15.28";
    config.arch = "x86_64";
    config.package_kind = "dir";
    return config;
}

TEST(UpdaterRules, SemverOrder) {
    // Each is lower than the next (the semantic-versioning precedence example, plus numbers).
    const char* ordered[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                             "1.0.1",            "1.2.0",         "1.10.0",           "10.0.0"};
    // Neighbours are compared both ways round, so a compare() that mixed up its arguments would
    // fail. beta.2 before beta.11 and 1.2.0 before 1.10.0 catch a comparison by text, where "11"
    // sorts before "2".
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        SCOPED_TRACE(ordered[i]);
        auto a = parse_semver(ordered[i]);
        auto b = parse_semver(ordered[i + 1]);
        ASSERT_TRUE(a && b);
        EXPECT_LT(compare(*a, *b), 0);
        EXPECT_GT(compare(*b, *a), 0);
    }
    auto with_build = parse_semver("1.0.0+build.5");
    ASSERT_TRUE(with_build);
    EXPECT_EQ(compare(*with_build, *parse_semver("1.0.0")), 0);
    EXPECT_EQ(with_build->text(), "1.0.0+build.5");
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "v1.2.3", "1.2.x"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_semver(bad));
    }
}

TEST(UpdaterRules, Rfc3339Dates) {
    EXPECT_EQ(parse_rfc3339("2025-03-04T09:05:00Z"), (PublishedDate{2025, 3, 4, 9, 5, 0, 0, 0}));
    // The last two fields are nanoseconds and the offset from UTC in seconds: .25 is 250'000'000,
    // +02:00 is 2 * 3600 = 7200, and -05:30 below is -(5 * 3600 + 30 * 60) = -19800.
    EXPECT_EQ(parse_rfc3339("2025-11-20T17:30:15.25+02:00"), (PublishedDate{2025, 11, 20, 17, 30, 15, 250'000'000, 7200}));
    EXPECT_EQ(parse_rfc3339("2024-02-29t00:00:00.123456789-05:30"),
              (PublishedDate{2024, 2, 29, 0, 0, 0, 123'456'789, -19800}));
    for (const char* bad : {"", "2025-03-04", "2025-03-04T09:05:00", "2025-02-29T00:00:00Z", "2025-13-01T00:00:00Z",
                            "2025-03-04T09:05:00.Z", "2025-03-04T09:05:00+0200"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_rfc3339(bad));
    }
}

TEST(UpdaterRules, PlaceholdersPlainAndPercentEncoded) {
    const UpdaterConfig config = base_config();
    EXPECT_EQ(fill_placeholders("https://h/u/{{target}}/{{arch}}/{{current_version}}", config),
              "https://h/u/linux/x86_64/5.15.28");
    // An endpoint that went through a URL serialiser carries its braces as %7B and %7D. Both
    // letter cases of the hex digits have to match, in the query as in the path.
    EXPECT_EQ(fill_placeholders("https://h/u/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D?v=%7b%7barch%7d%7d",
                                config),
              "https://h/u/linux/x86_64/5.15.28?v=x86_64");
}

TEST(UpdaterRules, ReleaseDocuments) {
    UpdaterConfig config = base_config();
    const std::string platforms = R"("platforms": {
        "linux-x86_64": {"url": "https://h/plain", "signature": "S1"},
        "linux-x86_64-dir": {"url": "https://h/dir", "signature": "S2"}})";

    // The result has three outcomes: an error, a value holding nothing (no newer release) or a
    // release, hence the double test before use. With package_kind "dir" the key linux-x86_64-dir
    // wins over linux-x86_64, though both are present.
    auto kind = read_release(R"({"version": "5.16.0", "notes": "n", "pub_date": "2025-03-04T09:05:00Z", )" +
                                 platforms + "}",
                             config);
    ASSERT_TRUE(kind && *kind) << (kind ? "" : kind.error());
    EXPECT_EQ((*kind)->version, "5.16.0");
    EXPECT_EQ((*kind)->notes, "n");
    EXPECT_EQ((*kind)->download_url, "https://h/dir");
    EXPECT_EQ((*kind)->signature, "S2");
    ASSERT_TRUE((*kind)->date);

    config.package_kind.reset();  // kind unknown: the plain key
    // "name" stands in for the missing "version" here, and the notes and date that are left out
    // stay empty. config has no package kind for the rest of this test.
    auto plain = read_release(R"({"name": "5.16.0", )" + platforms + "}", config);
    ASSERT_TRUE(plain && *plain);
    EXPECT_EQ((*plain)->download_url, "https://h/plain");
    EXPECT_FALSE((*plain)->notes);
    EXPECT_FALSE((*plain)->date);

    auto top = read_release(R"({"version": "6.0.0-rc.1", "url": "https://h/top", "signature": "S3"})", config);
    ASSERT_TRUE(top && *top);
    EXPECT_EQ((*top)->download_url, "https://h/top");

    // The list mixes both answers: 5.16.0-beta is above 5.15.28 and yields a release, while the
    // equal version and 5.15.28-rc.1, which precedes its own final release, succeed with no value.
    // The expectation is worked out from the document text, so the beta's version has to match the
    // one in the find() call.
    for (const char* same_or_older : {R"({"version": "5.15.28", "url": "u", "signature": "s"})",
                                      R"({"version": "5.16.0-beta", "url": "u", "signature": "s"})" /* newer */,
                                      R"({"version": "5.15.28-rc.1", "url": "u", "signature": "s"})"}) {
        auto r = read_release(same_or_older, config);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->has_value(), std::string_view(same_or_older).find("5.16.0-beta") != std::string_view::npos);
    }

    struct Bad {
        const char* doc;
        const char* error;
    };
    const Bad bad[] = {
        {"[]", "the release document is not a JSON object"},
        {"{}", "the release document names no version"},
        {R"({"version": "soon"})", "the release version \"soon\" is not a semantic version"},
        {R"({"version": "9.0.0", "platforms": {"linux-aarch64": {"url": "u", "signature": "s"}}})",
         "the release has no download for linux-x86_64"},
        {R"({"version": "9.0.0"})", "the release names no download address and signature"},
        {R"({"version": "9.0.0", "pub_date": "yesterday", "url": "u", "signature": "s"})",
         "the release date \"yesterday\" is not an RFC 3339 date"},
    };
    for (const Bad& b : bad) {
        auto r = read_release(b.doc, config);
        ASSERT_FALSE(r) << b.doc;
        EXPECT_EQ(r.error(), b.error);
    }
}

struct LoopbackUpdater : ::testing::Test {
    mivo_testing::ArchiveHost host{true};
    mivo_testing::MinisignKey key;
    mivo_testing::TempDir cache{"mivo-update-cache"};

    // Points an updater at the fixture's host, with that host's CA bundle and the fixture's key.
    // The fixture does not create the downloads subfolder, so its permissions after a download are
    // the updater's doing.
    UpdaterConfig config(std::string endpoint_path = "/u/{{target}}/{{arch}}/{{current_version}}") {
        UpdaterConfig c = base_config();
        c.public_key = crypto::encode_base64(key.public_file);
        c.endpoints = {host.base_url() + endpoint_path};
        c.http.ca_bundle = host.ca_bundle();
        c.http.direct = true;
        c.cache_dir = cache / "downloads";
        return c;
    }
    // EXPECT and not ASSERT, since ASSERT leaves a function with a bare return and this one has a
    // value to return. The error text is read only when the expectation fails.
    Updater make(UpdaterConfig c) {
        auto updater = Updater::create(std::move(c));
        EXPECT_TRUE(updater) << updater.error();
        return std::move(*updater);
    }
    // A folder that is missing or cannot be opened counts as empty: the iterator's constructor
    // then sets ec and the loop does not start.
    std::size_t files_in_cache() const {
        std::error_code ec;
        std::size_t n = 0;
        for (auto it = std::filesystem::directory_iterator(cache / "downloads", ec);
             !ec && it != std::filesystem::directory_iterator(); ++it)
            ++n;
        return n;
    }
};

TEST_F(LoopbackUpdater, CreateRefusesInsecureEndpointsAndMissingKeys) {
    UpdaterConfig http = config();
    http.endpoints = {"http://localhost:1/u"};
    auto refused = Updater::create(http);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the update server http://localhost:1 is plain http, and updates are taken over https only");
    UpdaterConfig keyless = config();
    keyless.public_key.clear();
    EXPECT_FALSE(Updater::create(keyless));
    keyless.public_key = "not a key";
    EXPECT_FALSE(Updater::create(keyless));
}

TEST_F(LoopbackUpdater, ChecksFollowTheServersAnswer) {
    host.serve("/u/linux/x86_64/5.15.28", ArchiveReply::status_only(204));
    // The temporary Updater lives to the end of the full expression, past run(), so the coroutine
    // can use it throughout. A 204 is a successful answer with no release in it.
    EXPECT_EQ(run(make(config()).check()).value(), std::nullopt);

    // check() does not judge the signature: "s" is no valid one, and the release is still
    // reported. The signature counts in download().
    ArchiveReply doc = ArchiveReply::archive(R"({"version": "5.16.0", "url": "https://h/f", "signature": "s"})");
    host.serve("/doc", doc);
    host.serve("/moved", ArchiveReply::redirect("/doc"));
    auto found = run(make(config("/moved")).check());
    ASSERT_TRUE(found && *found) << (found ? "" : found.error());
    EXPECT_EQ((*found)->version, "5.16.0");

    host.serve("/broken", ArchiveReply::status_only(500));
    auto failed = run(make(config("/broken")).check());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "the update server answered 500");

    // An https endpoint may not lead on to plain http: a redirect target is held to the same rule
    // as the endpoint.
    host.serve("/plain", ArchiveReply::redirect("http://127.0.0.1:1/doc"));
    auto insecure = run(make(config("/plain")).check());
    ASSERT_FALSE(insecure);
    EXPECT_EQ(insecure.error(), "refusing to download from http://127.0.0.1:1/doc: only https is allowed");
}

TEST_F(LoopbackUpdater, DownloadsVerifyBeforeKeepingAFile) {
    const std::string file(300'000, 'r');
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        host.serve("/release", ArchiveReply::archive(file));
        host.serve("/release-link", ArchiveReply::redirect(host.base_url() + "/release"));
        UpdateHandle handle{"5.16.0", {}, {}, host.base_url() + "/release-link",
                            crypto::encode_base64(key.sign(file, legacy))};
        std::vector<std::string> events;
        std::uint64_t received = 0;
        auto path = run(make(config()).download(
            handle,
            [&](std::size_t piece, std::optional<std::uint64_t> total) {
                received += piece;
                // Only the first piece is logged, since the number of pieces depends on the
                // transfer; the byte sum covers the rest. The total has to be known by then, or
                // value_or(0) would log 0 in place of 300000.
                if (events.empty()) events.push_back("first piece of " + std::to_string(total.value_or(0)));
            },
            [&] { events.push_back("downloaded"); }));
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(received, file.size());
        EXPECT_EQ(events, (std::vector<std::string>{"first piece of 300000", "downloaded"}));
        std::error_code ec;
        EXPECT_EQ(std::filesystem::file_size(*path, ec), file.size());
        EXPECT_EQ(std::filesystem::status(cache / "downloads").permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);
        // The refused downloads below share this folder and expect it to be empty, so the kept
        // file has to go.
        std::filesystem::remove(*path);
    }

    // A tampered file, another key's signature, a cut body: an error and nothing kept.
    mivo_testing::MinisignKey stranger;
    std::string tampered = file;
    tampered[1000] = 'X';
    host.serve("/tampered", ArchiveReply::archive(tampered));
    ArchiveReply cut = ArchiveReply::archive(file);
    cut.ending = ArchiveReply::Ending::Cut;
    cut.sent_bytes = 1000;
    host.serve("/cut", cut);
    host.serve("/release", ArchiveReply::archive(file));
    // Errors are matched by their beginning, so the empty text for /cut accepts whatever error the
    // broken transfer gives.
    struct Case {
        std::string path;
        std::string signature;
        std::string error_start;
    };
    const Case cases[] = {
        {"/tampered", key.sign(file), "the signature check failed: the signature does not match the file"},
        {"/release", stranger.sign(file), "the signature check failed: the signature was made with key"},
        {"/cut", key.sign(file), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        UpdateHandle handle{"5.16.0", {}, {}, host.base_url() + c.path, crypto::encode_base64(c.signature)};
        auto path = run(make(config()).download(handle, {}, {}));
        ASSERT_FALSE(path);
        EXPECT_TRUE(path.error().starts_with(c.error_start)) << path.error();
        EXPECT_EQ(files_in_cache(), 0u);
    }
}

TEST(UpdaterInstall, ReplacesOnlyTheProgramsOfAWellFormedRelease) {
    mivo_testing::TempDir dir{"mivo-install"};
    const auto install = dir / "app";
    dir.write("app/mivo-desktop", "old desktop");
    dir.write("app/tessik", "old tessik");

    auto write_release = [&](mivo_testing::TarGz& tar) { return dir.write("release.tar.gz", tar.finish()); };
    struct Bad {
        const char* name;
        std::function<void(mivo_testing::TarGz&)> build;
    };
    // Four of the five put a good tessik entry first, so an installer that replaced programs while
    // still reading would already have changed that file when it met the bad entry. The last one
    // announces 100000 bytes for an entry that has only its header.
    const Bad bad[] = {
        {"other name", [](auto& t) { t.file("tessik", "new").file("evil", "x"); }},
        {"path", [](auto& t) { t.file("bin/tessik", "new"); }},
        {"link", [](auto& t) { t.file("tessik", "new").symlink("mivo-desktop", "/bin/sh"); }},
        {"twice", [](auto& t) { t.file("tessik", "new").file("tessik", "again"); }},
        {"broken", [](auto& t) { t.file("tessik", "new").header_only("mivo-desktop", 100000); }},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        mivo_testing::TarGz tar;
        b.build(tar);
        EXPECT_FALSE(install_dir_release(write_release(tar), install));
        EXPECT_EQ(dir.read("app/tessik"), "old tessik");
        EXPECT_EQ(dir.read("app/mivo-desktop"), "old desktop");
        // Still two entries: no staging file was left beside the programs.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(install), {}), 2);
    }

    mivo_testing::TarGz tar;
    // tar writes the folder entry and the leading "./" when it packs ".", so both are accepted,
    // while a real subfolder such as bin/ above is not.
    tar.dir("./").file("./mivo-desktop", "new desktop").file("./tessik", "new tessik");
    auto ok = install_dir_release(write_release(tar), install);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(dir.read("app/tessik"), "new tessik");
    EXPECT_EQ(dir.read("app/mivo-desktop"), "new desktop");
    struct stat st{};
    ASSERT_EQ(::stat((install / "tessik").c_str(), &st), 0);
    // The mask keeps the setuid, setgid and sticky bits in the comparison, so none of them may be
    // set.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(install), {}), 2);
}

}  // namespace
}  // namespace platform::updater
