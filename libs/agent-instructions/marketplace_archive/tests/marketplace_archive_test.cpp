/*
 * Builds small archives in memory with TarGz, unpacks them into a temporary folder and checks the
 * returned count or error kind against what is on disk. Limits are tested on both sides of their
 * edge, some with the default values and some with smaller ones to keep the data small. The last
 * test unpacks random paths and checks what must hold whether or not the extraction succeeds.
 */
#include "agent_instructions/marketplace_archive.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "mivo_testing/tar_gz.hpp"
#include "mivo_testing/temp_dir.hpp"

namespace agent_instructions::archive {
namespace {

namespace fs = std::filesystem;
using Kind = ArchiveError::Kind;
using mivo_testing::TarGz;

// Marks links with "@" and folders with "/". The link test comes first because is_directory
// follows links. Sorting is needed as directory iteration has no fixed order.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out.push_back(fs::relative(e.path(), root).string() + (e.is_symlink() ? "@" : e.is_directory() ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ArchiveExtraction, WritesPlainFilesOnlyBelowTheTarget) {
    mivo_testing::TempDir dir{"archive"};
    // The path has 328 characters, more than the 256 a plain ustar header can hold, so it needs a
    // long-name extension.
    const std::string long_name = "top/" + std::string(200, 'n') + "/" + std::string(120, 'f') + ".md";
    TarGz tar;
    tar.dir("top/")
        .file("top/plugins/a/SKILL.md", "skill")
        .file("top/./a.md", "dot")
        .file("top/../../escape.md", "no")
        .file("/x/a.md", "rooted")
        .file(long_name, "long")
        .file("top/\xFF\xFEname", "raw bytes")
        .symlink("top/link", "/etc/passwd")
        .hardlink("top/hard", "top/a.md")
        .char_device("top/dev")
        .fifo("top/fifo")
        .file("top/link/through", "not through the link");
    const std::string bytes = tar.finish();
    auto n = extract_tar_gz(bytes, dir / "out");
    ASSERT_TRUE(n.has_value()) << message(n.error());
    const std::string raw_name = "\xFF\xFEname";
    // SKILL.md, a.md, x/a.md, the long name, the raw name and link/through. Since top/link is not
    // made as a link, "link" becomes an ordinary folder for the last of them.
    EXPECT_EQ(*n, 6u);
    EXPECT_EQ(tree(dir / "out"),
              (std::vector<std::string>{"a.md", "link/", "link/through", std::string(200, 'n') + "/",
                                        std::string(200, 'n') + "/" + std::string(120, 'f') + ".md", "plugins/",
                                        "plugins/a/", "plugins/a/SKILL.md", "x/", "x/a.md", raw_name}));
    EXPECT_EQ(dir.read("out/a.md"), "dot");
    // Had the ".." parts been followed, this file would have appeared beside the target.
    EXPECT_FALSE(fs::exists(dir / "escape.md"));
    EXPECT_EQ(fs::status(dir / "out/a.md").permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST(ArchiveExtraction, APlantedLinkInTheTargetIsNotFollowed) {
    mivo_testing::TempDir dir{"archive"};
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "elsewhere");
    // The link is in the target before extraction starts, so it tests the opening of paths, not
    // the filtering of entries.
    fs::create_directory_symlink(dir / "elsewhere", dir / "out/plugins");
    auto n = extract_tar_gz(TarGz().file("top/plugins/x.md", "x").finish(), dir / "out");
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().kind, Kind::Unpack);
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST(ArchiveExtraction, EntryLimit) {
    const ArchiveLimits limits;
    {
        // Symlinks are counted but not written, so 20,000 of them test the limit without creating
        // as many files.
        TarGz at, over;
        for (std::size_t i = 0; i < limits.max_entries; ++i) {
            at.symlink("t/l" + std::to_string(i), "x");
            over.symlink("t/l" + std::to_string(i), "x");
        }
        over.dir("t/one-more");
        mivo_testing::TempDir dir{"archive"};
        EXPECT_TRUE(extract_tar_gz(at.finish(), dir / "a").has_value());
        auto n = extract_tar_gz(over.finish(), dir / "b");
        ASSERT_FALSE(n.has_value());
        EXPECT_EQ(n.error().kind, Kind::TooLarge);
    }
}

TEST(ArchiveExtraction, FileAndTotalLimits) {
    const ArchiveLimits limits;
    {
        SCOPED_TRACE("one file");
        mivo_testing::TempDir dir{"archive"};
        TarGz tar;
        tar.zeros("t/exact", limits.max_file_bytes).zeros("t/over", limits.max_file_bytes + 1).file("t/after", "a");
        auto n = extract_tar_gz(tar.finish(), dir / "out");
        ASSERT_TRUE(n.has_value());
        // The file one byte over its limit is passed over, and the one after it is still written.
        EXPECT_EQ(*n, 2u);
        EXPECT_EQ(fs::file_size(dir / "out/exact"), limits.max_file_bytes);
        EXPECT_FALSE(fs::exists(dir / "out/over"));
    }
    {
        SCOPED_TRACE("total");
        ArchiveLimits small;
        small.max_total_bytes = 1000;
        mivo_testing::TempDir dir{"archive"};
        TarGz at;
        // 600 + 400 is exactly the limit of 1000 and passes; the 401 below brings it to 1001.
        at.zeros("t/a", 600).zeros("t/b", 400);
        EXPECT_TRUE(extract_tar_gz(at.finish(), dir / "a", small).has_value());
        // The header alone decides: the file that would pass the total has no data at all.
        TarGz over;
        over.zeros("t/a", 600).header_only("t/b", 401);
        auto n = extract_tar_gz(over.finish(), dir / "b", small);
        ASSERT_FALSE(n.has_value());
        EXPECT_EQ(n.error().kind, Kind::TooLarge);
        // A failure does not undo earlier writes.
        EXPECT_TRUE(fs::exists(dir / "b/a"));
    }
    {
        SCOPED_TRACE("total at its real value, header only");
        mivo_testing::TempDir dir{"archive"};
        TarGz tar;
        // 50 files of 2,097,152 bytes make exactly the 104,857,600 allowed, so a header announcing
        // one more byte must fail.
        for (int i = 0; i < 50; ++i) tar.zeros("t/f" + std::to_string(i), limits.max_file_bytes);
        tar.header_only("t/over", 1);
        auto n = extract_tar_gz(tar.finish(), dir / "out");
        ASSERT_FALSE(n.has_value());
        EXPECT_EQ(n.error().kind, Kind::TooLarge);
    }
}

TEST(ArchiveExtraction, AGzipBombStopsAtTheInflatedLimit) {
    ArchiveLimits limits;
    limits.max_inflated_bytes = 8 << 20;
    mivo_testing::TempDir dir{"archive"};
    TarGz tar;
    // At 64 MiB this file would merely be skipped for its size, but the 8 MiB stream limit is
    // tested first and fails the archive.
    tar.zeros("t/skipped-but-inflated", 64 << 20).file("t/after", "x");
    const std::string bytes = tar.finish();
    // Shows that the compressed size gives no warning of the inflated one.
    EXPECT_LT(bytes.size(), 200'000u);
    auto n = extract_tar_gz(bytes, dir / "out", limits);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().kind, Kind::TooLarge);
    EXPECT_EQ(message(n.error()), "That repository is too large to import.");
}

TEST(ArchiveExtraction, BrokenInputIsUnreadable) {
    TarGz cut_tar;
    // The header promises 100 bytes that do not follow. That is within the limits, so the failure
    // comes from the reader.
    cut_tar.file("t/a", "a").header_only("t/b", 100);
    const std::string whole = TarGz().file("t/a", std::string(5000, 'q')).finish();
    // The third case starts with gzip's magic bytes, so it passes the check in extract_tar_gz and
    // has to be refused by libarchive. The fourth is a valid stream cut in half.
    const std::string cases[] = {"", "not gzip at all", std::string("\x1f\x8b\x08garbage", 11),
                                 whole.substr(0, whole.size() / 2), cut_tar.finish()};
    for (const std::string& bytes : cases) {
        mivo_testing::TempDir dir{"archive"};
        auto n = extract_tar_gz(bytes, dir / "out");
        ASSERT_FALSE(n.has_value());
        EXPECT_EQ(n.error().kind, Kind::Unreadable);
        EXPECT_EQ(message(n.error()).rfind("The download was not a readable archive: ", 0), 0u);
    }
    mivo_testing::TempDir dir{"archive"};
    // An archive without entries is valid and counts zero files.
    auto empty = extract_tar_gz(TarGz().finish(), dir / "out");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, 0u);
}

}  // namespace
}  // namespace agent_instructions::archive

#include <random>

namespace agent_instructions::archive {
namespace {

// Archives of random names and kinds: whatever they hold, every file written lies below the
// target, and nothing outside it is touched.
TEST(ArchiveExtraction, RandomPathsStayBelowTheTarget) {
    // The pieces are joined with slashes, so "", "/" and ".." produce doubled, leading and
    // climbing paths.
    const std::string pieces[] = {"..", ".", "", "a", "b", "/", "plugins", "\xFF", "x y", "SKILL.md"};
    std::mt19937 rng(19);
    for (int round = 0; round < 40; ++round) {
        mivo_testing::TempDir dir{"archive"};
        fs::create_directories(dir / "outside");
        TarGz tar;
        for (int e = 0; e < 12; ++e) {
            std::string path;
            const int parts = 1 + static_cast<int>(rng() % 5);
            for (int p = 0; p < parts; ++p) path += (p ? "/" : "") + pieces[rng() % std::size(pieces)];
            switch (rng() % 4) {
                case 0: tar.dir(path); break;
                // Seen from the top of the target, this link would lead to the "outside" folder,
                // so a file written through it would show up there.
                case 1: tar.symlink(path, "../outside"); break;
                default: tar.file(path, "content"); break;
            }
        }
        auto n = extract_tar_gz(tar.finish(), dir / "out");
        if (!n.has_value()) {
            // A file where a folder goes, or an entry the reader refuses (an empty name).
            EXPECT_NE(n.error().kind, ArchiveError::Kind::TooLarge);
        }
        // The target exists even after a failure, as it is made before the archive is read. Both
        // sides are made canonical so that a link in the temporary folder's own path does not
        // spoil the prefix test.
        const fs::path root = fs::canonical(dir / "out");
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            EXPECT_FALSE(e.is_symlink()) << e.path();
            const fs::path real = fs::canonical(e.path());
            EXPECT_EQ(real.string().rfind(root.string(), 0), 0u) << real;
        }
        EXPECT_TRUE(fs::is_empty(dir / "outside"));
        // Just "outside" and "out" may be there; a third name would mean something was written
        // beside the target.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
    }
}

}  // namespace
}  // namespace agent_instructions::archive
