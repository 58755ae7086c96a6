/*
 * Tests the installation of engine programs from download to start, and the archive reader and the
 * asset tables by themselves. In the fixture tests offer() serves an archive from a loopback
 * server and pins its digest, then install() calls engine_install on a desktop harness. The
 * outcome is read from the call's answer, the progress events and the files under `engines`. The
 * asset lookup runs during an install and takes the address and digest set at that moment, so
 * offer() has to come before install(). Two tests use real packages fetched at set-up and start
 * the installed programs in a network namespace of their own.
 */
#include "desktop/engine_install.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "mivo_testing/archive_host.hpp"
#include "mivo_testing/command_output.hpp"
#include "mivo_testing/tar_gz.hpp"
#include "platform/crypto/hash.hpp"

namespace {

using agent_host::EngineKind;
using desktop_test::Harness;
using mivo_testing::ArchiveReply;
namespace ei = desktop::engine_install;

// The message expected when the archive matched its digest but the wanted member could not be put
// in place, being absent or not a regular file.
constexpr const char* kStorage = "Couldn't finish setting up. Check your available storage and try again.";

TEST(EngineArchive, ExtractMemberTakesTheFirstExactPath) {
    // At 8 + 150 + 7 = 165 bytes the path is too long for the 100-byte name field of a tar header,
    // and no slash splits it to fit the 155-byte prefix field either, so the reader must handle an
    // extended name.
    const std::string long_name = "package/" + std::string(150, 'd') + "/claude";
    mivo_testing::TarGz tar;
    tar.file("./package/claude", "dot-slash")
        .file("package/claude", "first")
        .file("package/claude", "second")
        .file(long_name, "long")
        .file("package/\xff-bin", "lossy");
    const std::string archive = tar.finish();

    // `./package/claude` comes earlier in the archive but counts as another path, since names are
    // compared as written. Of two entries with the same name the earlier one gives the content.
    EXPECT_EQ(ei::extract_member(archive, "package/claude").value(), "first");
    EXPECT_EQ(ei::extract_member(archive, long_name).value(), "long");
    // The byte 0xff is not UTF-8. It is matched as the replacement character U+FFFD, whose UTF-8
    // bytes are ef bf bd.
    EXPECT_EQ(ei::extract_member(archive, "package/\xef\xbf\xbd-bin").value(), "lossy");
    auto missing = ei::extract_member(archive, "package/claude.exe");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "no `package/claude.exe` in the archive");

    // Under the member's name only a regular file will do; the first such entry decides.
    for (const auto& [kind, odd] : std::vector<std::pair<const char*, std::string>>{
             {"symbolic link", mivo_testing::TarGz().symlink("package/claude", "/bin/sh").file("package/claude", "x").finish()},
             {"hard link", mivo_testing::TarGz().file("package/a", "x").hardlink("package/claude", "package/a").finish()},
             {"device", mivo_testing::TarGz().char_device("package/claude").finish()},
             {"fifo", mivo_testing::TarGz().fifo("package/claude").finish()}}) {
        // The archive with the symbolic link also has a regular file of the same name after it,
        // which must not be taken in its place.
        auto refused = ei::extract_member(odd, "package/claude");
        ASSERT_FALSE(refused) << kind;
        EXPECT_EQ(refused.error(), "`package/claude` in the archive is not a regular file") << kind;
    }

    // Half of the compressed stream is gone. Asking for a name that is not there makes the reader
    // go on until the cut, where a member near the start could be found before it.
    std::string damaged = archive;
    damaged.resize(damaged.size() / 2);
    EXPECT_FALSE(ei::extract_member(damaged, "package/zzz"));
    EXPECT_FALSE(ei::extract_member("not an archive at all", "package/claude"));
}

TEST(EngineArchive, TablesPinTheGlibcBuilds) {
    // The target is passed in, so the result does not depend on the machine that runs the test.
    auto claude = ei::find_asset(EngineKind::ClaudeAgent, "x86_64-unknown-linux-gnu");
    ASSERT_TRUE(claude);
    EXPECT_TRUE(std::string_view(claude->url).ends_with(
        "/@anthropic-ai/claude-code-linux-x64/-/claude-code-linux-x64-2.1.277.tgz"))
        << claude->url;
    EXPECT_EQ(claude->member, "package/claude");
    // A SHA-256 digest is 32 bytes, 64 characters in hex. A row left without its digest, or with a
    // cut one, fails here.
    for (const auto& row : ei::CLAUDE_AGENT_ASSETS) EXPECT_EQ(row.sha256.size(), 64u) << row.target;
    // Codex on Linux: the registry's platform packages of the multi-command program, whose
    // app-server command is started.
    for (const char* target : {"x86_64-unknown-linux-gnu", "aarch64-unknown-linux-gnu"}) {
        auto codex = ei::find_asset(EngineKind::Codex, target);
        ASSERT_TRUE(codex) << target;
        EXPECT_EQ(codex->sha256.size(), 64u) << target;
        EXPECT_EQ(codex->subcommand, "app-server") << target;
    }
    auto codex = ei::find_asset(EngineKind::Codex, "aarch64-unknown-linux-gnu");
    EXPECT_TRUE(std::string_view(codex->url).ends_with("/@openai/codex/-/codex-0.158.0-linux-arm64.tgz")) << codex->url;
    // The row is for the gnu target while the path inside the package names a musl one: the member
    // follows the package's layout and cannot be derived from the target.
    EXPECT_EQ(codex->member, "package/vendor/aarch64-unknown-linux-musl/bin/codex");
    EXPECT_FALSE(ei::find_asset(EngineKind::Codex, "riscv64-unknown-linux-gnu"));
}

// Gives the digest in the hex form the asset rows carry, so a test archive can be pinned like a
// real one.
std::string sha256_hex(std::string_view bytes) {
    platform::crypto::Sha256Hasher hasher;
    hasher.update(bytes);
    return hasher.finish_hex();
}

// A desktop whose engine installs come from a TLS loopback server; the rows point there.
struct EngineDesk : ::testing::Test {
    Harness harness;
    mivo_testing::ArchiveHost server{true};
    // Held while the lookup reads the fields below and while a test changes them, because the
    // lookup can run on another thread, as with the parallel installs further down.
    std::mutex mutex;
    std::string url, member = "package/claude", digest;
    // Set to false, it makes the lookup return no row, as for a computer without a build of the
    // engine.
    bool available = true;

    void SetUp() override {
        auto& settings = *harness.app->engines;
        // Gives the download client the loopback server's CA bundle, so that the server's
        // certificate can be verified.
        settings.http.ca_bundle = server.ca_bundle();
        // The lookup reads the fields at the time of each install, so a test can offer another
        // archive between two installs without replacing the lookup.
        settings.asset_for = [this](EngineKind) -> std::optional<ei::EngineAsset> {
            std::lock_guard lock(mutex);
            if (!available) return std::nullopt;
            return ei::EngineAsset{"test", url, member, digest};
        };
    }
    // Serves `archive` at `path` and pins it (or `pinned` as its digest).
    void offer(const std::string& path, const std::string& archive, std::optional<std::string> pinned = {}) {
        server.serve(path, ArchiveReply::archive(archive));
        std::lock_guard lock(mutex);
        url = server.base_url() + path;
        // The digest is that of the compressed archive, not of the program in it. An empty string
        // passed as `pinned` is still a value, so it pins an empty digest and does not fall back
        // to the computed one.
        digest = pinned.value_or(sha256_hex(archive));
    }
    desktop_test::Answer install(const char* engine = "claude-code") {
        return harness.call("engine_install", {{"engine", engine}});
    }
    // Returns the phases reported since the harness was made, over all installs. A run of
    // downloading events is folded into one, because their number depends on the pieces the body
    // arrives in; other phases are kept as often as they occur.
    std::vector<std::string> phases() {
        std::vector<std::string> out;
        for (const auto& event : harness.sink->payloads("engine-install://progress")) {
            const std::string phase = event["phase"];
            if (phase != "downloading" || out.empty() || out.back() != "downloading") out.push_back(phase);
        }
        return out;
    }
    // The call names the engine `claude-code`, but its folder is `claude-agent`.
    std::filesystem::path program() const { return harness.dir / "engines" / "claude-agent" / "claude"; }
    // Another member stands before the program, so an install has to pass over it to find the
    // right one.
    static std::string program_archive(const std::string& content) {
        mivo_testing::TarGz tar;
        tar.file("package/package.json", "{}").file("package/claude", content);
        return tar.finish();
    }
};

TEST_F(EngineDesk, InstallReportsEachPhaseAndPointsTheHostAtTheProgram) {
    const std::string archive = program_archive(std::string(300'000, 'p'));
    offer("/claude.tgz", archive);
    // Under this mask a file created with mode 0755 would get 0700, so the check for 0755 below
    // passes only when the install sets the mode itself. The mask belongs to the whole process and
    // is put back before an assertion can leave the test.
    const mode_t old_mask = ::umask(077);
    auto first = install();
    ::umask(old_mask);
    ASSERT_TRUE(first.ok) << first.value;
    EXPECT_TRUE(first.value.is_null());

    EXPECT_EQ(phases(), (std::vector<std::string>{"downloading", "verifying", "installing", "done"}));
    const auto events = harness.sink->payloads("engine-install://progress");
    // The events end with the last downloading one, then verifying, installing and done, so the
    // fourth from the end is the last piece. By then `received` has reached the total, and both
    // count compressed bytes.
    const auto& last_piece = events[events.size() - 4];
    EXPECT_EQ(last_piece["engine"], "claude-code");
    EXPECT_EQ(last_piece["received"], archive.size());
    EXPECT_EQ(last_piece["total"], archive.size());
    EXPECT_EQ(events.back(), (nlohmann::json{{"engine", "claude-code"}, {"phase", "done"}, {"binary", program().string()}}));

    struct stat st {};
    ASSERT_EQ(::stat(program().c_str(), &st), 0);
    // The mask 07777 also covers the set-user-ID, set-group-ID and sticky bits, so a stray one of
    // these fails the check as well.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(harness.dir.read("engines/claude-agent/claude"), std::string(300'000, 'p'));
    EXPECT_EQ(harness.app->host->engine_program(EngineKind::ClaudeAgent), program());
    // The status names the program and the version the install noted beside it.
    const auto status = harness.call("claude_agent_status").value;
    EXPECT_EQ(status["path"], program().string());
    EXPECT_EQ(status["version"], std::string(ei::pinned_version(EngineKind::ClaudeAgent)));

    // Again, with a chunked body (no declared length): replaced, done again.
    ArchiveReply chunked = ArchiveReply::archive(program_archive("second"));
    chunked.chunked = true;
    server.serve("/claude.tgz", chunked);
    {
        // offer() would serve a plain reply in place of the chunked one. The address stays the
        // same, so only the digest has to follow the new body.
        std::lock_guard lock(mutex);
        digest = sha256_hex(chunked.body);
    }
    auto second = install();
    ASSERT_TRUE(second.ok) << second.value;
    EXPECT_EQ(harness.dir.read("engines/claude-agent/claude"), "second");
    const auto again = harness.sink->payloads("engine-install://progress");
    // Without a declared length the total is unknown and is reported as null, not as 0.
    EXPECT_TRUE(again[again.size() - 4]["total"].is_null());
    EXPECT_EQ(again.back()["phase"], "done");
    EXPECT_FALSE(std::filesystem::exists(harness.dir / "engines" / "claude-agent" / "claude.tmp"));
}

TEST_F(EngineDesk, FailuresKeepTheEarlierProgram) {
    // Put there by hand and not by an install, so every case below can show that a failure leaves
    // its content alone.
    harness.dir.write("engines/claude-agent/claude", "old program");
    const auto program_before = harness.app->host->engine_program(EngineKind::ClaudeAgent);
    const std::string good = program_archive("new program");
    std::string tampered = good;
    // Flips one bit in the middle: the length stays the same, and only the digest can tell the
    // archives apart before unpacking.
    tampered[tampered.size() / 2] ^= 0x20;

    // `arrange` runs just before its own install. The cases share one server, so each sets up
    // again what it needs at its path.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* type;
        const char* message;
        std::vector<std::string> phases;
    };
    // The phases tell how far an attempt got. A digest that does not match ends it after
    // verifying, a member that cannot be used only after installing has begun, and a reply without
    // an archive before any downloading is reported.
    const std::vector<Case> cases = {
        {"tampered archive", [&] { offer("/a.tgz", tampered, sha256_hex(good)); }, "Internal",
         "Something went wrong. Try again.", {"downloading", "verifying", "failed"}},
        {"digest left empty", [&] { offer("/a.tgz", good, ""); }, "Internal", "Something went wrong. Try again.",
         {"downloading", "verifying", "failed"}},
        {"member missing",
         [&] {
             mivo_testing::TarGz tar;
             tar.file("./package/claude", "dot-slash is another path");
             offer("/a.tgz", tar.finish());
         },
         "Internal", kStorage, {"downloading", "verifying", "installing", "failed"}},
        {"not found",
         [&] {
             // offer() sets the address and the digest; the next line then replaces the reply at
             // the same path.
             offer("/a.tgz", good);
             server.serve("/a.tgz", ArchiveReply::status_only(404));
         },
         "Internal", "Couldn't connect. Check your internet connection and try again.", {"failed"}},
        {"body cut off",
         [&] {
             // Some of the body does arrive, so downloading is reported, but verifying is not
             // reached without the rest.
             ArchiveReply cut = ArchiveReply::archive(good);
             cut.ending = ArchiveReply::Ending::Cut;
             cut.sent_bytes = good.size() / 2;
             offer("/a.tgz", good);
             server.serve("/a.tgz", cut);
         },
         "Internal", "Couldn't connect. Check your internet connection and try again.", {"downloading", "failed"}},
        {"member is a link",
         [&] {
             mivo_testing::TarGz tar;
             tar.symlink("package/claude", "/usr/bin/env");
             offer("/a.tgz", tar.finish());
         },
         "Internal", kStorage, {"downloading", "verifying", "installing", "failed"}},
        {"redirect to http",
         [&] {
             // The redirect leads from TLS to plain http. The attempt ends before a download is
             // reported, with the same message as a lost connection.
             offer("/a.tgz", good);
             server.serve("/a.tgz", ArchiveReply::redirect("http://127.0.0.1:9/a.tgz"));
         },
         "Internal", "Couldn't connect. Check your internet connection and try again.", {"failed"}},
        {"no row for this computer",
         [&] {
             // This case has to stay last: nothing sets `available` back to true, so a case after
             // it would find no row.
             std::lock_guard lock(mutex);
             available = false;
         },
         "NotFound", "Claude Agent isn't available for this computer yet.", {"failed"}},
    };
    // The sink keeps the events of all cases. `seen` marks where those of the current one begin,
    // which is why phases(), reading from the start, is not used here.
    std::size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto answer = install();
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, (nlohmann::json{{"type", c.type}, {"message", c.message}}));
        auto all = harness.sink->payloads("engine-install://progress");
        std::vector<std::string> got;
        for (std::size_t i = seen; i < all.size(); ++i) {
            const std::string phase = all[i]["phase"];
            if (phase != "downloading" || got.empty() || got.back() != "downloading") got.push_back(phase);
        }
        seen = all.size();
        EXPECT_EQ(got, c.phases);
        // The event carries the same message as the call's answer, so a listener and the caller
        // tell the user the same thing.
        EXPECT_EQ(all.back(), (nlohmann::json{{"engine", "claude-code"}, {"phase", "failed"}, {"message", c.message}}));
        EXPECT_EQ(harness.dir.read("engines/claude-agent/claude"), "old program");
    }
    // After all the failures the host must also still name the program it named at the start.
    EXPECT_EQ(harness.app->host->engine_program(EngineKind::ClaudeAgent), program_before);
}

// The program is unpacked while the archive arrives, but nothing of it is put anywhere before
// the archive matches: a member that inflates far beyond its archive (48 MiB of zeros) waits
// for the match and is then installed whole; with a damaged checksum trailer (the bytes all
// inflate, only the last check fails) no folder is made and nothing is left behind.
TEST_F(EngineDesk, NothingIsPutInPlaceBeforeTheArchiveMatches) {
    constexpr std::uint64_t kSize = 48u << 20;
    mivo_testing::TarGz tar;
    tar.zeros("package/claude", kSize);
    const std::string good = tar.finish();
    std::string tampered = good;
    // A gzip stream ends with four bytes of CRC-32 and four of length. The sixth byte from the end
    // is the third of the checksum, so all the data still inflates and only the final comparison
    // fails.
    tampered[tampered.size() - 6] ^= 0x01;

    offer("/zeros.tgz", tampered, sha256_hex(good));
    auto refused = install();
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["message"], "Something went wrong. Try again.");
    EXPECT_FALSE(std::filesystem::exists(harness.dir / "engines"));

    offer("/zeros.tgz", good);
    auto answer = install();
    ASSERT_TRUE(answer.ok) << answer.value;
    const std::string program_bytes = harness.dir.read("engines/claude-agent/claude");
    EXPECT_EQ(program_bytes.size(), kSize);
    EXPECT_EQ(program_bytes.find_first_not_of('\0'), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(program().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // Only the program and the note of its version: no temporary left beside them.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(harness.dir / "engines" / "claude-agent"))
        names.insert(entry.path().filename().string());
    // The whole set is compared, so an extra file under whatever name fails, not only one that
    // ends in .tmp.
    EXPECT_EQ(names, (std::set<std::string>{"claude", "claude.version"}));
}

TEST_F(EngineDesk, ALinkPlantedAtTheTemporaryNameIsNotWrittenThrough) {
    // The link sits at the name of the install's temporary file, the final name with .tmp added.
    // Opening that name for writing in the ordinary way would follow the link and overwrite
    // `elsewhere`.
    harness.dir.write("elsewhere", "untouched");
    std::filesystem::create_directories(harness.dir / "engines" / "codex");
    std::filesystem::create_symlink(harness.dir / "elsewhere", harness.dir / "engines" / "codex" / "codex-app-server.tmp");
    mivo_testing::TarGz tar;
    // The fixture's `member` is the same for both engines, so the archive keeps this path; the
    // engine decides only where the program goes.
    tar.file("package/claude", "codex program");
    offer("/codex.tgz", tar.finish());
    auto answer = install("codex");
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(harness.dir.read("elsewhere"), "untouched");
    EXPECT_EQ(harness.dir.read("engines/codex/codex-app-server"), "codex program");
    EXPECT_EQ(harness.sink->payloads("engine-install://progress").back()["engine"], "codex");
}

// A row with a subcommand: the program goes beside the install path under its own name, and
// the install path starts it with the subcommand and the arguments it is given.
TEST_F(EngineDesk, AProgramWithASubcommandIsStartedThroughItsLauncher) {
    // Takes the place of the fixture's lookup, whose rows have no subcommand, and holds the same
    // mutex while it reads the fields that offer() sets.
    harness.app->engines->asset_for = [this](EngineKind) -> std::optional<ei::EngineAsset> {
        std::lock_guard lock(mutex);
        return ei::EngineAsset{"test", url, "package/bin/codex", digest, "app-server"};
    };
    mivo_testing::TarGz tar;
    // The program prints the arguments it gets, which makes visible what the launcher hands on.
    tar.file("package/bin/codex", "#!/bin/sh\necho \"ran: $*\"\n");
    offer("/codex.tgz", tar.finish());
    // The second round installs over the launcher and the program left by the first.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto answer = install("codex");
        ASSERT_TRUE(answer.ok) << answer.value;
        const auto launcher = harness.dir / "engines" / "codex" / "codex-app-server";
        EXPECT_EQ(harness.sink->payloads("engine-install://progress").back(),
                  (nlohmann::json{{"engine", "codex"}, {"phase", "done"}, {"binary", launcher.string()}}));
        EXPECT_EQ(harness.app->host->engine_program(EngineKind::Codex), launcher);
        for (const auto& file : {launcher, harness.dir / "engines" / "codex" / "codex"}) {
            struct stat st {};
            // lstat and not stat: a symbolic link at either name is then seen as a link and fails
            // the next check, where stat would look at the file behind it.
            ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << file;
            EXPECT_EQ(st.st_mode & 07777, 0755u) << file;
        }
        // The outer shell removes the single quotes, so the launcher receives `a="b c"`. The
        // double quotes and the space must reach the program unchanged, after the subcommand.
        EXPECT_EQ(mivo_testing::command_output(launcher.string() + " -c 'a=\"b c\"' 2>&1"), "ran: app-server -c a=\"b c\"\n");
        // No temporary left beside them.
        for (const auto& entry : std::filesystem::directory_iterator(harness.dir / "engines" / "codex"))
            EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }

    // The launcher quotes the program's path, whatever it holds.
    mivo_testing::TempDir odd("mivo-it's \"odd\" $HOME");
    const auto program = odd.write("bin/codex", "#!/bin/sh\necho \"odd: $*\"\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const auto launcher = odd.write("launcher", ei::launcher_script(program, "app-server"));
    std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
    std::string quoted = "'";
    // A single quote cannot stand inside single quotes, so each is written as a closing quote, an
    // escaped quote and an opening one: `it's` becomes `it'\''s`. The last closing quote is added
    // in the command below.
    for (char c : launcher.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    EXPECT_EQ(mivo_testing::command_output("sh " + quoted + "' x 2>&1"), "odd: app-server x\n");
}

TEST_F(EngineDesk, InstallsOfOneEngineTakeTurns) {
    const std::string content(2'000'000, 'x');
    offer("/big.tgz", program_archive(content));
    std::vector<std::future<desktop_test::Answer>> calls;
    // The async policy gives every call a thread of its own. Deferred calls would run one after
    // another inside get(), and the test would pass without the installs ever having met.
    for (int i = 0; i < 3; ++i) calls.push_back(std::async(std::launch::async, [this] { return install(); }));
    for (auto& call : calls) {
        auto answer = call.get();
        EXPECT_TRUE(answer.ok) << answer.value;
    }
    EXPECT_EQ(harness.dir.read("engines/claude-agent/claude"), content);
    // Each install ran to its end before the next began.
    std::vector<std::string> order;
    for (const auto& event : harness.sink->payloads("engine-install://progress"))
        if (event["phase"] != "downloading") order.push_back(event["phase"]);
    // Installs that overlapped could give two verifying in a row. Which call goes first is open
    // and does not matter, since all three install the same archive. Downloading is left out
    // because the number of its events varies.
    const std::vector<std::string> one = {"verifying", "installing", "done"};
    std::vector<std::string> three;
    for (int i = 0; i < 3; ++i) three.insert(three.end(), one.begin(), one.end());
    EXPECT_EQ(order, three);
}

// The real packaged program, as the registry serves it (fetched at set-up), from loopback:
// its digest is the pinned one and the installed program starts without a network.
TEST_F(EngineDesk, TheRegistryArchiveMatchesItsPinAndRuns) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the fetched archive is the x86-64 one";
#endif
    const std::filesystem::path file =
        std::filesystem::path(MIVO_ENGINE_ARCHIVES) / "anthropic-ai-claude-code-linux-x64-2.1.277.tgz";
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << file << " is missing: run scripts/install-deps";
    std::stringstream bytes;
    bytes << in.rdbuf();
    const auto row = ei::find_asset(EngineKind::ClaudeAgent);
    ASSERT_TRUE(row);
    // The member and the digest come from the real row and only the address leads to the loopback
    // server. offer() also computes a digest from the served bytes, but this lookup does not use
    // it, so a fetched file that differs from its pin fails.
    harness.app->engines->asset_for = [&](EngineKind) -> std::optional<ei::EngineAsset> {
        return ei::EngineAsset{row->target, url, row->member, row->sha256};
    };
    offer("/@anthropic-ai/claude-code-linux-x64/-/claude-code-linux-x64-2.1.277.tgz", bytes.str());
    auto answer = install();
    ASSERT_TRUE(answer.ok) << answer.value;
    // unshare makes a new user namespace, so no privileges are needed for the new network
    // namespace, in which the program has no connection. Error output is joined in, so a failure
    // to start shows up in the message of the check.
    const std::string version =
        mivo_testing::command_output("unshare -rn " + program().string() + " --version 2>&1");
    EXPECT_TRUE(version.starts_with("2.1.277")) << version;
}

// Starts `command` (environment assignments, then the program) in a network namespace of its
// own with nothing else of this environment, writes `line` to its input and returns the first
// line it writes back that answers id 1 (null when none came within two minutes). Its input
// stays open meanwhile: the app-server ends at the end of its input, maybe before answering.
nlohmann::json first_reply(const std::string& command, const std::string& line) {
    int to_child[2], from_child[2];
    // The original pipe ends close themselves at exec, while the copies dup2 makes on 0 and 1 stay
    // open. Otherwise the program would keep the write end of its own input and could never see
    // that input end.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return nullptr;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        // exec lets unshare take the shell's place, and env and the program follow in the same
        // process. So `pid` is the program itself, and the SIGKILL at the end reaches it and not a
        // shell in front of it.
        const std::string shell_line = "exec unshare -rn env -i " + command + " 2>/dev/null";
        ::execl("/bin/sh", "sh", "-c", shell_line.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    const std::string sent = line + "\n";
    // A short or failed write skips the waiting loop, and the result is null.
    const bool written = ::write(to_child[1], sent.data(), sent.size()) == static_cast<ssize_t>(sent.size());
    nlohmann::json answer = nullptr;
    std::string buffer;
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (written && answer.is_null() && std::chrono::steady_clock::now() < end) {
        pollfd ready{from_child[0], POLLIN, 0};
        // Waits at most a second at a time, so the deadline is checked again even when the program
        // stays silent.
        if (::poll(&ready, 1, 1000) <= 0) continue;
        char chunk[65536];
        const ssize_t n = ::read(from_child[0], chunk, sizeof chunk);
        // Zero means that the program has closed its output, usually by ending; no answer can come
        // any more.
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        // A read may stop in the middle of a line or bring several. Only whole lines are parsed,
        // and the rest waits in the buffer for the next read. The erase is the loop's step, so it
        // runs after the body has used `eol`.
        for (std::size_t eol; answer.is_null() && (eol = buffer.find('\n')) != std::string::npos; buffer.erase(0, eol + 1)) {
            // Parses without exceptions: a line that is not JSON gives a discarded value, which is
            // no object and is passed over.
            auto message = nlohmann::json::parse(buffer.substr(0, eol), nullptr, false);
            // A message without an id counts as 0 here, so notifications sent before the answer
            // are skipped.
            if (message.is_object() && message.value("id", 0) == 1) answer = std::move(message);
        }
    }
    ::close(to_child[1]);
    ::close(from_child[0]);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return answer;
}

// The real Codex package of this machine, as the registry serves it (fetched at set-up), from
// loopback: it matches its pin, and what is installed answers initialize as the app-server
// without a network.
TEST_F(EngineDesk, TheCodexPackageMatchesItsPinAndServesTheAppServer) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the fetched archive is the x86-64 one";
#endif
    const std::filesystem::path file = std::filesystem::path(MIVO_ENGINE_ARCHIVES) / "openai-codex-0.158.0-linux-x64.tgz";
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << file << " is missing: run scripts/install-deps";
    std::stringstream bytes;
    bytes << in.rdbuf();
    const auto row = ei::find_asset(EngineKind::Codex);
    ASSERT_TRUE(row);
    harness.app->engines->asset_for = [&](EngineKind) -> std::optional<ei::EngineAsset> {
        // As in the test of the other package, but with the row's subcommand, so the install path
        // holds a launcher and the program lies beside it.
        return ei::EngineAsset{row->target, url, row->member, row->sha256, row->subcommand};
    };
    offer("/@openai/codex/-/codex-0.158.0-linux-x64.tgz", bytes.str());
    // Lets go of the stream's copy of the archive, which is not read again, before the install.
    bytes.str({});
    auto answer = install("codex");
    ASSERT_TRUE(answer.ok) << answer.value;
    const auto program = harness.dir / "engines" / "codex" / "codex-app-server";
    EXPECT_EQ(harness.app->host->engine_program(EngineKind::Codex), program);

    mivo_testing::TempDir home("mivo-codex-install-home");
    // The id has to be 1, the one first_reply() waits for.
    const nlohmann::json initialize = {
        {"id", 1}, {"method", "initialize"}, {"params", {{"clientInfo", {{"name", "mivo_test"}, {"version", "5.15.28"}}}}}};
    // The program starts with an empty environment, so what it needs is assigned in the command.
    // Both homes are the temporary folder, which keeps the user's own settings out of the test.
    // The shell reads this text unquoted, so the paths must not contain spaces.
    const auto first = first_reply("HOME=" + home.path().string() + " CODEX_HOME=" + home.path().string() +
                                       " PATH=/usr/bin:/bin " + program.string(),
                                   initialize.dump());
    ASSERT_TRUE(first.is_object()) << first;
    // An error reply would carry the same id but no `result`, so having an answer is not enough.
    ASSERT_TRUE(first.contains("result")) << first;
    EXPECT_TRUE(first["result"].contains("userAgent")) << first;
}

}  // namespace
