// The asset scheme's file scope: which ranges are met, which files may be allowed, and that a
// link swapped in after allowing fails closed.
#include "platform/shell/asset_files.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"

namespace platform::shell::asset_files {
namespace {

namespace fs = std::filesystem;

// Checks the parser against a table of headers and file sizes. An end past the file is clamped:
// 500-4000 of 1000 bytes gives 500 bytes from 500. A suffix counts from the end, so -10 starts at
// 990, and -5000 covers the whole file. A start at the size, a reversed range, several ranges,
// another unit and an empty suffix are refused. The open range over 100 MiB is cut to
// kMaxRangeBytes.
TEST(AssetFiles, Ranges) {
    struct Case {
        const char* header;
        std::uint64_t size;
        bool met;
        std::uint64_t start, length;
    };
    const Case cases[] = {
        {"bytes=0-99", 1000, true, 0, 100},     {"bytes=900-", 1000, true, 900, 100},
        {"bytes=-10", 1000, true, 990, 10},     {"bytes=-5000", 1000, true, 0, 1000},
        {"bytes=500-4000", 1000, true, 500, 500}, {"bytes=1000-", 1000, false, 0, 0},
        {"bytes=5-4", 1000, false, 0, 0},       {"bytes=0-1,5-6", 1000, false, 0, 0},
        {"items=0-1", 1000, false, 0, 0},       {"bytes=-0", 1000, false, 0, 0},
        {"bytes=0-", 100u << 20, true, 0, kMaxRangeBytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        auto range = parse_range(c.header, c.size);
        ASSERT_EQ(range.has_value(), c.met);
        // For refused headers the zeros in the table are only fillers and are not compared.
        if (range) {
            EXPECT_EQ(range->start, c.start);
            EXPECT_EQ(range->length, c.length);
        }
    }
}

TEST(AssetFiles, ScopeTakesCanonicalFilesAndALinkFailsClosed) {
    mivo_testing::TempDir dir;
    // The temporary directory may itself be reached through a link, so it is resolved first;
    // otherwise song.wav could be refused for its parent's sake.
    const fs::path root = fs::canonical(dir.path());
    std::ofstream(root / "song.wav") << "RIFF";
    std::ofstream(root / "other.wav") << "RIFF";
    fs::create_symlink(root / "other.wav", root / "link.wav");
    Scope scope;
    EXPECT_TRUE(scope.allow(root / "song.wav").has_value());
    EXPECT_FALSE(scope.allow("song.wav").has_value());
    EXPECT_FALSE(scope.allow(root / "link.wav").has_value());
    // The file is regular, but the "." in the path makes it non-canonical.
    EXPECT_FALSE(scope.allow(root / "." / "other.wav").has_value());
    EXPECT_FALSE(scope.allow(root).has_value());
    EXPECT_TRUE(scope.contains((root / "song.wav").native()));
    // Refused attempts to allow other.wav, through the link or the dotted path, must not have
    // added it.
    EXPECT_FALSE(scope.contains((root / "other.wav").native()));

    auto opened = open_regular((root / "song.wav").native());
    ASSERT_TRUE(opened.has_value());
    // The four bytes are "RIFF"; the temporary stream closed, and so flushed, at the end of its
    // statement.
    EXPECT_EQ(opened->size, 4u);
    ::close(opened->fd);
    // Swapped for a link after it was allowed: refused.
    fs::remove(root / "song.wav");
    fs::create_symlink(root / "other.wav", root / "song.wav");
    EXPECT_FALSE(open_regular((root / "song.wav").native()).has_value());

    // Escapes are decoded into the path, while another host, a query or an encoded NUL yields no
    // file.
    EXPECT_EQ(file_of_uri("asset://localhost/a%20b/c.wav"), "/a b/c.wav");
    EXPECT_FALSE(file_of_uri("asset://elsewhere/a.wav").has_value());
    EXPECT_FALSE(file_of_uri("asset://localhost/a.wav?x").has_value());
    EXPECT_FALSE(file_of_uri("asset://localhost/a%00b").has_value());
}

}  // namespace
}  // namespace platform::shell::asset_files
