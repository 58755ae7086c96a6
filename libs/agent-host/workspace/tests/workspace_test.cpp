/*
 * Exercises WorkspaceService on real temporary folders, along with the helpers for types, names
 * and JSON. The tests cover the order in which errors are reported, the effect of trust, the exact
 * size limits, and refusal of special files and of links leading outside. Most expected messages
 * are compared in full, so a change of wording in the service shows up here.
 */
#include "agent_host/workspace/workspace.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"
#include "platform/crypto/base64.hpp"

namespace agent_host::workspace {
namespace {

namespace fs = std::filesystem;

// The workspace is the subfolder "w", which leaves room beside it for files that lie outside the
// root. Member order matters: the service keeps a reference to trust, so trust must be declared
// first and thereby outlive it. Nothing is opened or trusted yet; a test does that itself.
struct Fixture {
    mivo_testing::TempDir dir{"workspace"};
    agent_sandbox::TrustStore trust;
    WorkspaceService service{trust};
    fs::path root;
    Fixture() {
        fs::create_directories(dir / "w");
        root = fs::canonical(dir / "w");
    }
};

TEST(Workspace, NothingOpen) {
    Fixture f;
    const HostError none = HostError::not_found("No workspace open");
    EXPECT_EQ(f.service.info().error(), none);
    EXPECT_EQ(f.service.read_file("a").error(), none);
    EXPECT_EQ(f.service.remove("a").error(), none);
    // Checks that come first keep their own errors.
    EXPECT_EQ(f.service.read_image("a.txt").error().message, "a.txt is not an image the viewer can show");
    EXPECT_EQ(f.service.media_path("a.png").error().message, "a.png is not audio or video the viewer can play");
    // "QQ" lacks its padding and fails to decode, which is reported although no folder is open.
    // The padded "QQ==" used further down is valid.
    EXPECT_TRUE(f.service.write_binary("a", "QQ").error().message.starts_with("invalid base64 payload: "));
    EXPECT_EQ(f.service.open(f.dir / "gone").error(),
              HostError::not_found((f.dir / "gone").string() + " is no longer on disk \u2014 reopen the folder to continue."));
}

TEST(Workspace, OpenThroughLinkAndTrust) {
    Fixture f;
    fs::create_directory_symlink(f.root, f.dir / "link");
    const auto info = f.service.open(f.dir / "link");
    ASSERT_TRUE(info.has_value());
    // Opening through the link stores the folder it points to, so the name is "w" and not "link".
    EXPECT_EQ(info->path, f.root);
    EXPECT_EQ(info->name, "w");
    EXPECT_FALSE(info->is_trusted);
    // The path is pasted in unescaped, so this holds as long as the temporary path has no
    // character that JSON must escape.
    EXPECT_EQ(*to_json(*info), R"({"path":")" + f.root.string() + R"(","name":"w","is_trusted":false})");
    EXPECT_EQ(f.service.guard_for(std::nullopt)->workspace_id, workspace_id(f.root));
    EXPECT_EQ(f.service.root_for("  /x  "), fs::path("/x"));
    // Blanks count as no root, so the open workspace is returned.
    EXPECT_EQ(f.service.root_for("   "), f.root);

    // Untrusted: reads work, changes are refused with their own texts.
    f.dir.write("w/a.txt", "hello");
    EXPECT_EQ(f.service.read_file("a.txt")->content, "hello");
    const auto read_only = HostError::not_authorized("This project is not trusted yet, so files in it can only be read.");
    EXPECT_EQ(f.service.write_file("a.txt", "x").error(), read_only);
    EXPECT_EQ(f.service.copy("a.txt", "b.txt").error(), read_only);
    EXPECT_EQ(f.service.rename("a.txt", "b.txt").error(), read_only);
    EXPECT_EQ(f.service.remove("a.txt").error(), read_only);
    EXPECT_EQ(f.service.write_binary("a.bin", "QQ==").error(),
              HostError::not_authorized("This workspace is untrusted and runs read-only: no files are written."));

    // Trust is granted while the folder is already open, and the next write succeeds without
    // reopening it.
    f.trust.set_trust(f.root, true);
    // The folder "sub" does not exist beforehand; the write has to create it.
    ASSERT_TRUE(f.service.write_file("sub/b.txt", "new").has_value());
    EXPECT_EQ(f.dir.read("w/sub/b.txt"), "new");
    // The target is relative to the workspace root, not to the source's folder, so the file moves
    // out of "sub".
    ASSERT_TRUE(f.service.rename("sub/b.txt", "c.txt").has_value());
    ASSERT_TRUE(f.service.remove("c.txt").has_value());
    EXPECT_EQ(f.service.read_file("../x").error().kind, HostError::Kind::NotAuthorized);
    f.service.close();
    EXPECT_FALSE(f.service.info().has_value());
}

TEST(Workspace, ReadCapsAndUtf8) {
    Fixture f;
    ASSERT_TRUE(f.service.open(f.root).has_value());
    f.dir.write("w/exact.txt", std::string(kMaxTextRead, 'a'));
    const auto exact = f.service.read_file("exact.txt");
    EXPECT_FALSE(exact->truncated);
    EXPECT_EQ(exact->content.size(), kMaxTextRead);

    // The cut falls inside "é": the text up to the last whole character.
    f.dir.write("w/cut.txt", std::string(kMaxTextRead - 1, 'a') + "\xC3\xA9");
    // The file is 0x80001 bytes long. The cut at 0x80000 leaves a lone 0xC3 at the end, which is
    // dropped, so 0x7FFFF bytes remain.
    const auto cut = f.service.read_file("cut.txt");
    EXPECT_TRUE(cut->truncated);
    EXPECT_EQ(cut->content.size(), kMaxTextRead - 1);
    // The same lone byte at the end of a complete file is an error, because no cut explains it.
    f.dir.write("w/broken.txt", "abc\xC3");
    EXPECT_EQ(f.service.read_file("broken.txt").error().message, "broken.txt is not UTF-8 text");
    // Here the bad byte stands in the middle of the text, and the file is under the cap.
    f.dir.write("w/latin1.txt", "caf\xE9 au lait");
    EXPECT_EQ(f.service.read_file("latin1.txt").error().message, "latin1.txt is not UTF-8 text");

    // The uppercase extension is still recognised, and four arbitrary bytes suffice because the
    // content is not examined.
    f.dir.write("w/pic.PNG", "\x89PNG");
    const auto image = f.service.read_image("pic.PNG");
    EXPECT_EQ(image->mime, "image/png");
    EXPECT_EQ(image->base64_data, platform::crypto::encode_base64("\x89PNG"));
    EXPECT_EQ(to_json(*image), R"({"path":"pic.PNG","mime":"image/png","base64Data":"iVBORw==","bytes":4})");
}

TEST(Workspace, ReadsTakeRegularFilesOnly) {
    Fixture f;
    ASSERT_TRUE(f.service.open(f.root).has_value());
    // A FIFO needs no privilege; a character device (as root, where mknod works) is the one
    // that read as endless NUL bytes.
    std::vector<std::string> names;
    // One extension per reader: image and media reads check the name first, so another extension
    // would fail with a different message before the file type is looked at.
    for (const char* name : {"pipe.txt", "pipe.png", "pipe.mp4"}) {
        ASSERT_EQ(::mkfifo((f.root / name).c_str(), 0600), 0);
        names.emplace_back(name);
    }
    for (const char* name : {"zero.txt", "zero.png", "zero.mp4"}) {
        // Without the privilege mknod fails and the name is simply left out, so the test still
        // runs with the FIFOs.
        if (::mknod((f.root / name).c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0) names.emplace_back(name);
    }
    // A success becomes the text "(read)", so an unexpected success shows as a mismatch instead of
    // asking a successful result for its error.
    auto message = [](const auto& result) { return result.has_value() ? std::string("(read)") : result.error().message; };
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const std::string refused = name + " is not a regular file";
        if (name.ends_with(".txt")) {
            EXPECT_EQ(message(f.service.read_file(name)), refused);
        } else if (name.ends_with(".png")) {
            EXPECT_EQ(message(f.service.read_image(name)), refused);
        } else {
            EXPECT_EQ(message(f.service.media_path(name)), refused);
        }
    }
}

TEST(Workspace, WriteCaps) {
    Fixture f;
    f.trust.set_trust(f.root, true);
    ASSERT_TRUE(f.service.open(f.root).has_value());
    // The limit itself is accepted, and one byte more is refused.
    EXPECT_TRUE(f.service.write_file("t.txt", std::string(kMaxTextWrite, 'x')).has_value());
    EXPECT_EQ(f.service.write_file("t.txt", std::string(kMaxTextWrite + 1, 'x')).error().message,
              "That file is too large to save from here.");
    // The limit counts decoded bytes: the base64 text passed here is longer than kMaxBinaryWrite
    // and is still accepted.
    const auto ok = f.service.write_binary("b.bin", platform::crypto::encode_base64(std::string(kMaxBinaryWrite, 'b')));
    EXPECT_EQ(ok->bytes, kMaxBinaryWrite);
    EXPECT_EQ(f.service.write_binary("b.bin", platform::crypto::encode_base64(std::string(kMaxBinaryWrite + 1, 'b'))).error().message,
              "file is 16777217 bytes, over the 16777216 byte limit");
}

TEST(Workspace, MediaAndTypes) {
    Fixture f;
    ASSERT_TRUE(f.service.open(f.root).has_value());
    f.dir.write("w/song.mp3", "x");
    f.dir.write("outside.mp4", "x");
    // The link lies inside the workspace and has a playable extension, but its target lies
    // outside, so the path must be refused.
    fs::create_symlink(f.dir / "outside.mp4", f.root / "link.mp4");
    EXPECT_EQ(*f.service.media_path("song.mp3"), f.root / "song.mp3");
    EXPECT_EQ(f.service.media_path("link.mp4").error().kind, HostError::Kind::NotAuthorized);

    EXPECT_EQ(image_mime("notes.PNG"), "image/png");
    // A dot at the start of a name begins no extension, and a name without a dot has none.
    EXPECT_EQ(image_mime(".png"), std::nullopt);
    EXPECT_EQ(image_mime("png"), std::nullopt);
    EXPECT_EQ(image_mime("song.mp3"), std::nullopt);
    EXPECT_EQ(media_kind("clip.MOV"), "video");
    EXPECT_EQ(media_kind("a.flac"), "audio");
    // Neither path ends in a usable folder name: the last part of "/" is empty and the other is
    // "..".
    EXPECT_EQ(folder_name("/"), "workspace");
    EXPECT_EQ(folder_name("/a/.."), "workspace");
}

}  // namespace
}  // namespace agent_host::workspace
