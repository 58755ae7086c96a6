/*
 * Checks the tree listing against real temporary folders. The first test calls collect_capped
 * directly to pin down ignore rules, order, depth and cap; the second goes through
 * WorkspaceService to show how a closed workspace and refused folders are reported.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "agent_host/workspace/workspace.hpp"
#include "mivo_testing/temp_dir.hpp"

namespace agent_host::workspace {
namespace {

namespace fs = std::filesystem;

// Marks folders with a trailing slash, so one list of strings checks kind, path and order
// together.
std::vector<std::string> paths_of(const Listing& listing) {
    std::vector<std::string> out;
    for (const auto& entry : listing.entries) out.push_back(entry.path + (entry.is_dir ? "/" : ""));
    return out;
}

TEST(WorkspaceTree, ListingRules) {
    mivo_testing::TempDir dir("tree");
    // The start and root are compared as text, so a temporary folder reached through a link is
    // resolved first.
    const auto root = fs::canonical(dir.path());
    dir.write("a/b/deep.txt", "x");
    dir.write("a/x.txt", "x");
    dir.write("b.txt", "x");
    dir.write("c/.env", "x");
    dir.write(".git/config", "x");
    dir.write("node_modules/m/index.js", "x");
    dir.write("dist/out.js", "x");
    dir.write("skip.log", "x");
    dir.write(".gitignore", "dist/\n");
    dir.write(".ignore", "*.log\n");
    dir.write("back\\slash.txt", "x");
    fs::create_directory_symlink(root / "a", root / "link");

    const auto all = collect_capped(root, root, std::nullopt, kTreeCap, true);
    // Folders come first, then files by byte value, where "." sorts before letters. "link" appears
    // among the files and nothing is listed below it, because links are not followed. "dist" falls
    // to .gitignore and "skip.log" to .ignore.
    const std::vector<std::string> expected = {"a/", "a/b/", "c/", ".gitignore", ".ignore", "a/b/deep.txt", "a/x.txt",
                                               "b.txt", "back\\slash.txt", "c/.env", "link"};
    EXPECT_EQ(paths_of(all), expected);
    EXPECT_FALSE(all.truncated);

    // Without git's rules the ignored folder comes back; ".ignore" still holds.
    const auto loose = paths_of(collect_capped(root, root, std::nullopt, kTreeCap, false));
    EXPECT_NE(std::find(loose.begin(), loose.end(), "dist/out.js"), loose.end());
    EXPECT_EQ(std::find(loose.begin(), loose.end(), "skip.log"), loose.end());

    // A limit of 1 leaves only direct children of the root, whose paths contain no slash.
    const auto top = collect_capped(root, root, 1, kTreeCap, true);
    for (const auto& entry : top.entries) EXPECT_EQ(entry.depth, 0u) << entry.path;
    EXPECT_TRUE(collect_capped(root, root, 0, kTreeCap, true).entries.empty());

    // Paths and depths stay relative to the root although the walk starts in "a".
    const auto sub = collect_capped(root / "a", root, std::nullopt, kTreeCap, true);
    EXPECT_EQ(paths_of(sub), (std::vector<std::string>{"a/b/", "a/b/deep.txt", "a/x.txt"}));
    EXPECT_EQ(sub.entries[1].depth, 2u);

    // Eleven entries exist, so a cap of 3 must cut the walk short. Which three remain is not
    // checked.
    const auto capped = collect_capped(root, root, std::nullopt, 3, true);
    EXPECT_EQ(capped.entries.size(), 3u);
    EXPECT_TRUE(capped.truncated);
    EXPECT_EQ(to_json({{"a/b", "b", true, 1}}), R"([{"path":"a/b","name":"b","isDir":true,"depth":1}])");
}

TEST(WorkspaceTree, OpenWorkspaceAndGuard) {
    mivo_testing::TempDir dir("tree-open");
    dir.write("src/main.rs", "x");
    agent_sandbox::TrustStore trust;
    WorkspaceService service(trust);
    EXPECT_EQ(list_tree_filtered(service, std::nullopt, std::nullopt, true).error(), HostError::not_found("No workspace open"));
    ASSERT_TRUE(service.open(dir.path()).has_value());
    const auto src = list_tree_filtered(service, "src", std::nullopt, true);
    ASSERT_TRUE(src.has_value());
    EXPECT_EQ(paths_of(*src), std::vector<std::string>{"src/main.rs"});
    // A path that names a file is refused as a folder, with the same error kind as a path leading
    // out of the root.
    EXPECT_EQ(list_tree_filtered(service, "src/main.rs", std::nullopt, true).error().kind, HostError::Kind::NotAuthorized);
    EXPECT_EQ(list_tree_filtered(service, "..", std::nullopt, true).error(), HostError::not_authorized("Path escaped workspace root"));
}

}  // namespace
}  // namespace agent_host::workspace
