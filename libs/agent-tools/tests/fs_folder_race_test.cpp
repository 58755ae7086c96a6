// list_dir, glob and grep given a folder that another thread keeps swapping with a link to
// the outside: the folder is checked, then opened, and no call may list or search what the
// link points to.
#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent_tools/fs/grep.hpp"
#include "agent_tools/fs/list.hpp"
#include "tool_test_util.hpp"

namespace agent_tools::fs {
namespace {

using nlohmann::json;

TEST(SearchFolderRace, ALinkSwappedInForTheFolderIsNeverFollowed) {
    testing::Workspace ws;
    mivo_testing::TempDir outside("mivo-outside");
    ws.write("sub/inside.txt", "needle inside\n");
    outside.write("leaked.txt", "needle leaked\n");
    std::filesystem::create_directory_symlink(outside.path(), ws.dir / "swap");

    // "sub" and "swap" trade places without pause: at any moment "sub" is the folder or the link.
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        const std::string a = (ws.dir / "sub").string(), b = (ws.dir / "swap").string();
        while (!stop.load(std::memory_order_relaxed)) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    });

    const ListDirTool list;
    const GlobTool glob;
    const GrepTool grep;
    struct Call {
        const char* name;
        const Tool& tool;
        json input;
    } calls[] = {
        {"list_dir", list, {{"path", "sub"}}},
        {"glob", glob, {{"pattern", "**/*.txt"}, {"dir", "sub"}}},
        {"grep", grep, {{"pattern", "needle"}, {"dir", "sub"}, {"output_mode", "files"}}},
    };
    constexpr int kTries = 600;
    for (const Call& call : calls) {
        SCOPED_TRACE(call.name);
        int escapes = 0, listed = 0;
        for (int i = 0; i < kTries; ++i) {
            auto out = testing::run_tool(call.tool, call.input, ws.guard);
            if (!out.has_value()) continue;  // refused: the check or the open met the link
            const std::string text = out->dump();
            if (text.find("leaked") != std::string::npos) ++escapes;
            if (text.find("inside") != std::string::npos) ++listed;
        }
        EXPECT_EQ(escapes, 0) << "of " << kTries << " calls (" << listed << " listed the folder itself)";
    }
    stop = true;
    flipper.join();
}

}  // namespace
}  // namespace agent_tools::fs
