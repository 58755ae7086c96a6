/*
 * Checks the rules that turn a typed server address into an update endpoint, pick an installer
 * name out of a link and print a release date, and then drives update_check, update_apply and
 * update_install against a loopback server. In the fixture, offer() publishes a release document
 * and its archive, a check stores the pending update in the app, and an apply downloads, verifies
 * and unpacks it over the two files in the programs folder. The settings callbacks record what the
 * commands do in events and opened. An apply needs an earlier check that found a release, and
 * files served after that check are still judged by the signature the check brought.
 */
#include "desktop/updates.hpp"

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "agent_host/capabilities/capabilities.hpp"
#include "harness.hpp"
#include "mivo_testing/archive_host.hpp"
#include "mivo_testing/minisign.hpp"
#include "mivo_testing/tar_gz.hpp"
#include "platform/crypto/base64.hpp"

namespace {

using desktop_test::Harness;
using mivo_testing::ArchiveReply;
namespace updates = desktop::updates;

TEST(UpdateRules, EndpointsAndAllowedAddresses) {
    auto bare = updates::updater_endpoint("https://127.0.0.1:8443/api");
    ASSERT_TRUE(bare);
    // The placeholders for target, arch and current version stay in the address for later filling.
    // As part of a URL path their braces are percent-encoded, so {{arch}} reads %7B%7Barch%7D%7D.
    EXPECT_EQ(bare->href(),
              "https://127.0.0.1:8443/api/code/updater/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D");
    // Outer spaces and any run of closing slashes are dropped before the fixed path is added, so
    // this input must give exactly the same href as the bare one and no empty path segment.
    auto padded = updates::updater_endpoint("  https://127.0.0.1:8443/api// ");
    ASSERT_TRUE(padded);
    EXPECT_EQ(padded->href(), bare->href());

    struct Case {
        const char* base;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {"", "The update server address is not valid."},
        {"  \t", "The update server address is not valid."},
        {"ftp://example.test", "Updates must be checked over https."},
        {"http://[::1]:8080", "Updates must be checked over https."},
        {"http://127.0.0.2", "Updates must be checked over https."},
        {"http://example.test", "Updates must be checked over https."},
        {"http://localhost:9", nullptr},
        {"HTTP://127.1", nullptr},
        {"HTTPS://Example.TEST", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        auto endpoint = updates::updater_endpoint(c.base);
        if (c.error == nullptr) {
            EXPECT_TRUE(endpoint);
        } else {
            ASSERT_FALSE(endpoint);
            EXPECT_EQ(endpoint.error().message, c.error);
        }
    }
}

TEST(UpdateRules, InstallerNamesAndDates) {
    // The name is the last path segment without query or fragment. Percent signs are dropped and
    // not decoded, so Setup%20v2.EXE becomes Setup20v2.EXE. The ending is matched in any letter
    // case, and a bare .deb has nothing before its ending and gives no name.
    const std::pair<const char*, std::optional<std::string>> names[] = {
        {"https://h/dl/App-1.2.AppImage", "App-1.2.AppImage"},
        {"https://h/dl/Setup%20v2.EXE?x=1#y", "Setup20v2.EXE"},
        {"https://h/dl/app_1.0_amd64.deb", "app_1.0_amd64.deb"},
        {"https://h/dl/.deb", std::nullopt},
        {"https://h/dl/app.rpm", std::nullopt},
        {"https://h/dl/app.tar.gz", std::nullopt},
        {"https://h/dl/", std::nullopt},
        {"https://h/", std::nullopt},
    };
    for (const auto& [address, name] : names) {
        SCOPED_TRACE(address);
        auto parsed = platform::url::parse(address);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(updates::installer_name(*parsed), name);
    }
    // The hour is printed without a leading zero while minutes and seconds keep two digits, the
    // fraction has at least one digit, and the offset is written with seconds: 09:05:00Z becomes
    // 9:05:00.0 +00:00:00.
    EXPECT_EQ(updates::date_text(*platform::updater::parse_rfc3339("2025-03-04T09:05:00Z")), "2025-03-04 9:05:00.0 +00:00:00");
    EXPECT_EQ(updates::date_text(*platform::updater::parse_rfc3339("2025-11-20T17:30:15.25+02:00")),
              "2025-11-20 17:30:15.25 +02:00:00");
    EXPECT_EQ(updates::date_text(*platform::updater::parse_rfc3339("2025-11-20T17:30:15.000000001-09:30")),
              "2025-11-20 17:30:15.000000001 -09:30:00");
}

// A desktop whose update commands talk to a loopback update server (TLS, the test CA) and
// install into a temp program folder.
struct UpdateDesk : ::testing::Test {
    Harness harness;
    mivo_testing::ArchiveHost server{true};
    mivo_testing::MinisignKey key;
    // Held by the emit callback while it appends to events; the tests read events after the
    // command has returned.
    std::mutex mutex;
    std::vector<nlohmann::json> events;
    std::vector<std::filesystem::path> opened;

    // Every path and callback the commands use is redirected before a test runs. The two program
    // files get known old texts, so a later read tells a replaced file from one left alone.
    void SetUp() override {
        auto& settings = harness.app->updates->settings;
        settings.public_key = platform::crypto::encode_base64(key.public_file);
        settings.ca_bundle = server.ca_bundle();
        settings.install_dir = harness.dir / "programs";
        settings.cache_dir = harness.dir / "cache";
        settings.emit = [this](std::string_view name, const nlohmann::json& payload) {
            std::lock_guard lock(mutex);
            EXPECT_EQ(name, "update://progress");
            events.push_back(payload);
        };
        // Stands in for opening the file on the desktop: it notes the path and reports success,
        // which makes "never opened" checkable as an empty or unchanged list.
        settings.open_file = [this](const std::filesystem::path& file) -> mivo::Result<void, std::string> {
            opened.push_back(file);
            return {};
        };
        harness.dir.write("programs/mivo-desktop", "old desktop");
        harness.dir.write("programs/tessik", "old tessik");
    }
    // The endpoint with its placeholders filled for this build. The last segment is the version
    // the program reports, so it has to change together with that version or the server has
    // nothing at the asked path.
    std::string check_path() const {
        return "/api/code/updater/linux/" + std::string(agent_host::capabilities::build_arch()) + "/5.15.28";
    }
    // Offers a release whose file is `file`, signed by `signer`.
    void offer(const std::string& version, const std::string& file, const mivo_testing::MinisignKey& signer,
               const std::string& file_path = "/release.tar.gz") {
        // The signature covers the bytes of `file` as they are now. A test may later serve other
        // bytes at the same path, and the pending update is then still checked against this
        // signature.
        nlohmann::json doc = {{"version", version},
                              {"pub_date", "2025-11-20T17:30:15.25+02:00"},
                              {"url", server.base_url() + file_path},
                              {"signature", platform::crypto::encode_base64(signer.sign(file))}};
        server.serve(check_path(), ArchiveReply::archive(doc.dump()));
        server.serve(file_path, ArchiveReply::archive(file));
    }
    // The entry names equal the files SetUp wrote, so unpacking replaces both, and the tag shows
    // which release a file came from.
    static std::string release(const std::string& tag) {
        mivo_testing::TarGz tar;
        tar.file("mivo-desktop", tag + " desktop").file("tessik", tag + " tessik");
        return tar.finish();
    }
    desktop_test::Answer check() { return harness.call("update_check", {{"apiUrl", server.base_url() + "/api/"}}); }
};

TEST_F(UpdateDesk, CheckKeepsTheOfferedReleaseUntilAnotherCheckAnswers) {
    auto plain = harness.call("update_check", {{"apiUrl", "http://localhost:9/api"}});
    ASSERT_FALSE(plain.ok);
    // Said in words: the server as typed, not the endpoint with its placeholders encoded.
    EXPECT_EQ(plain.value["message"], "In-app updates are not set up in this build: the update server http://localhost:9 "
                                      "is plain http, and updates are taken over https only")
        << plain.value;

    // The document has no notes, so the answer carries an empty string for them, and its date is
    // in the form date_text gives.
    offer("5.16.0", release("new"), key);
    auto found = check();
    ASSERT_TRUE(found.ok) << found.value;
    EXPECT_EQ(found.value.dump(), R"({"date":"2025-11-20 17:30:15.25 +02:00:00","notes":"","version":"5.16.0"})");

    // A failed check is not an answer about releases: the update found before stays pending. Only
    // the 204 below, which says there is nothing newer, clears it and answers null.
    server.serve(check_path(), ArchiveReply::status_only(502));
    auto failed = check();
    ASSERT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, (nlohmann::json{{"type", "Internal"},
                                            {"message", "Could not check for updates: the update server answered 502"}}));
    EXPECT_TRUE(harness.app->updates->pending.handle);  // kept for a later apply

    server.serve(check_path(), ArchiveReply::status_only(204));
    auto nothing = check();
    ASSERT_TRUE(nothing.ok);
    EXPECT_TRUE(nothing.value.is_null());
    EXPECT_FALSE(harness.app->updates->pending.handle);
}

TEST_F(UpdateDesk, ApplyInstallsOnlyACorrectlySignedRelease) {
    auto none = harness.call("update_apply");
    ASSERT_FALSE(none.ok);
    EXPECT_EQ(none.value["message"], "There is no update to install. Check for updates first.");
    EXPECT_TRUE(events.empty());

    // Signed with another key, then tampered with: "error", nothing replaced, the update kept.
    mivo_testing::MinisignKey stranger;
    const std::string good = release("new");
    offer("5.16.0", good, stranger);
    ASSERT_TRUE(check().ok);
    auto wrong = harness.call("update_apply");
    ASSERT_FALSE(wrong.ok);
    ASSERT_FALSE(events.empty());
    // The last event repeats the command's own error text. "installing" is sent before the
    // signature is judged, which is why it stands just ahead of the error.
    EXPECT_EQ(events.back(), (nlohmann::json{{"event", "error"}, {"message", wrong.value["message"]}}));
    EXPECT_EQ(events[events.size() - 2], (nlohmann::json{{"event", "installing"}}));
    EXPECT_EQ(harness.dir.read("programs/tessik"), "old tessik");
    EXPECT_TRUE(harness.app->updates->pending.handle);

    offer("5.16.0", good, key);
    ASSERT_TRUE(check().ok);
    std::string tampered = good;
    // XOR with a value other than zero is sure to change the byte, and the length stays the same,
    // so only the signature can tell this file from the good one.
    tampered[tampered.size() / 2] ^= 0x55;
    server.serve("/release.tar.gz", ArchiveReply::archive(tampered));
    events.clear();
    auto bad = harness.call("update_apply");
    ASSERT_FALSE(bad.ok);
    EXPECT_TRUE(bad.value["message"].get<std::string>().starts_with("The update could not be installed: "));
    EXPECT_EQ(harness.dir.read("programs/mivo-desktop"), "old desktop");

    // Retried without a new check, now with the signed file: progress, installing, done.
    server.serve("/release.tar.gz", ArchiveReply::archive(good));
    events.clear();
    auto applied = harness.call("update_apply");
    ASSERT_TRUE(applied.ok) << applied.value;
    EXPECT_TRUE(applied.value.is_null());
    ASSERT_GE(events.size(), 3u);
    // The last two events are "installing" and "done", and those before them must be progress.
    // With five events the loop visits 0, 1 and 2. Writing i + 2 < size avoids subtracting from an
    // unsigned size.
    for (std::size_t i = 0; i + 2 < events.size(); ++i) {
        EXPECT_EQ(events[i]["event"], "progress");
        EXPECT_EQ(events[i]["total"], good.size());
    }
    EXPECT_EQ(events[events.size() - 3]["downloaded"], good.size());
    EXPECT_EQ(events[events.size() - 2], (nlohmann::json{{"event", "installing"}}));
    EXPECT_EQ(events.back(), (nlohmann::json{{"event", "done"}}));
    EXPECT_EQ(harness.dir.read("programs/mivo-desktop"), "new desktop");
    EXPECT_EQ(harness.dir.read("programs/tessik"), "new tessik");

    // A successful apply uses up the pending update, so a second one gets the same answer as an
    // apply with no check before it.
    auto again = harness.call("update_apply");
    ASSERT_FALSE(again.ok);
    EXPECT_EQ(again.value["message"], "There is no update to install. Check for updates first.");
}

TEST_F(UpdateDesk, InstallOpensOnlyVerifiedInstallers) {
    const std::string installer(70'000, 'i');
    server.serve("/dl/Mivo-5.16.0.AppImage", ArchiveReply::archive(installer));
    // The detached signature is served as the raw signature file next to the installer, not
    // wrapped in base64 as in the release document.
    server.serve("/dl/Mivo-5.16.0.AppImage.sig", ArchiveReply::archive(key.sign(installer)));
    auto saved = harness.call("update_install", {{"url", server.base_url() + "/dl/Mivo-5.16.0.AppImage"}});
    ASSERT_TRUE(saved.ok) << saved.value;
    const auto expected = harness.dir / "cache" / "updates" / "Mivo-5.16.0.AppImage";
    EXPECT_EQ(saved.value, expected.string());
    EXPECT_EQ(opened, std::vector<std::filesystem::path>{expected});
    // The installer and its signature, each asked for with the program's own name.
    EXPECT_EQ(server.user_agents(), (std::vector<std::string>{"mivo-desktop/5.15.28", "mivo-desktop/5.15.28"}));

    // Unsigned, signed by another key, or tampered with: deleted, never opened.
    mivo_testing::MinisignKey stranger;
    server.serve("/dl/other.deb", ArchiveReply::archive(installer));
    server.serve("/dl/other.deb.sig", ArchiveReply::archive(stranger.sign(installer)));
    // One byte more than was signed, with the signature of the shorter file.
    server.serve("/dl/tampered.deb", ArchiveReply::archive(installer + "x"));
    server.serve("/dl/tampered.deb.sig", ArchiveReply::archive(key.sign(installer)));
    server.serve("/dl/unsigned.deb", ArchiveReply::archive(installer));
    for (const char* name : {"other.deb", "tampered.deb", "unsigned.deb"}) {
        SCOPED_TRACE(name);
        auto refused = harness.call("update_install", {{"url", server.base_url() + "/dl/" + name}});
        ASSERT_FALSE(refused.ok);
        EXPECT_EQ(refused.value["message"], "That update could not be verified.");
        EXPECT_FALSE(std::filesystem::exists(harness.dir / "cache" / "updates" / name));
    }
    EXPECT_EQ(opened.size(), 1u);

    // The .rpm link is refused for its name although nothing is served there, so the name is
    // judged before any download. The missing .deb has a good name and gets as far as the server's
    // answer.
    const std::pair<std::string, const char*> refusals[] = {
        {"not a link", "That update link is not valid."},
        {"http://example.test/a.deb", "Updates must be downloaded over https."},
        {server.base_url() + "/dl/a.rpm", "That update is not an installer Mivo recognizes."},
        {server.base_url() + "/missing.deb", "The update server did not have that file."},
    };
    for (const auto& [url, message] : refusals) {
        SCOPED_TRACE(url);
        auto refused = harness.call("update_install", {{"url", url}});
        ASSERT_FALSE(refused.ok);
        EXPECT_EQ(refused.value["message"], message);
    }
}

// A request of the installer download has a limit as a whole, not only for silence: a body or
// a signature that stops coming (here: after part of it) ends the call once the limit passes.
TEST_F(UpdateDesk, InstallGivesUpARequestThatOutlastsItsLimit) {
    // Long enough for the small files of this test on a loaded machine.
    harness.app->updates->settings.installer_time_limit = std::chrono::seconds(3);
    const std::string installer(70'000, 'i');
    ArchiveReply stalled = ArchiveReply::archive(installer);
    stalled.ending = ArchiveReply::Ending::Stall;
    // 1000 of the 70,000 bytes arrive and then nothing more, so only the limit set above ends the
    // request.
    stalled.sent_bytes = 1000;
    server.serve("/dl/slow.deb", stalled);
    auto slow = harness.call("update_install", {{"url", server.base_url() + "/dl/slow.deb"}});
    ASSERT_FALSE(slow.ok);
    EXPECT_EQ(slow.value["message"], "The download was interrupted.");

    const std::string small(100, 'q');
    // Here the installer arrives whole and its signature stops after 10 bytes. The answer is then
    // the one for a file that could not be verified, not the one for a broken download.
    ArchiveReply stalled_signature = ArchiveReply::archive(key.sign(small));
    stalled_signature.ending = ArchiveReply::Ending::Stall;
    stalled_signature.sent_bytes = 10;
    server.serve("/dl/quick.deb", ArchiveReply::archive(small));
    server.serve("/dl/quick.deb.sig", stalled_signature);
    auto unsigned_in_time = harness.call("update_install", {{"url", server.base_url() + "/dl/quick.deb"}});
    ASSERT_FALSE(unsigned_in_time.ok);
    EXPECT_EQ(unsigned_in_time.value["message"], "That update could not be verified.");
    EXPECT_TRUE(opened.empty());
}

}  // namespace
