/*
 * Tests the repository map and symbol search tools twice over. Most tests use a fake index that
 * records what the tools pass down and returns fixed answers, which shows how inputs are clamped,
 * defaulted or refused. A call opens the indexer for the guard's root, lets it update within a
 * time budget, then asks for the map or the symbols. The last test replaces the fake with the
 * process's own index and checks the output for a small real source tree.
 */
#include "agent_tools/index_tools.hpp"

#include "agent_tools/index_provider.hpp"

#include <gtest/gtest.h>

#include "agent_index/cache.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "tool_test_support.hpp"

namespace agent_tools {
namespace {

using nlohmann::json;
using testing::outcome;

// An index over nothing but what it is asked: records the arguments, reads one file through
// the reader it is given, and answers fixed hits.
class FakeIndexer final : public code_index::Indexer {
public:
    std::mutex& mutex() override { return mutex_; }
    // Reports 3 files parsed out of 5 and not complete, a state that a tiny real tree would hardly
    // reach, so the tests can see that unfinished progress is passed on.
    code_index::UpdateReport update(std::chrono::nanoseconds budget, const agent_index::SourceReader& reader) override {
        budget_seen = budget;
        auto text = reader.read("src/lib.rs", 1024);
        // A refused read is stored as text, so a failing comparison shows the reason.
        read_text = text.has_value() ? *text : "error: " + text.error().message;
        return {3, 5, false};
    }
    // The counts in the last line come from the report argument, which proves that the result of
    // update is handed on to the map.
    std::string repo_map(std::uint64_t, const std::vector<std::string>& focus, std::size_t budget_tokens,
                         const code_index::UpdateReport& report) override {
        focus_seen = focus;
        budget_tokens_seen = budget_tokens;
        return "Repo map (files ranked by importance; symbols shown as signatures)\npartial " +
               std::to_string(report.parsed) + "/" + std::to_string(report.total);
    }
    // Returns the same two hits whatever is asked: one without a parent and one with, to cover
    // both forms of the "parent" key.
    std::vector<code_index::SymbolHit> symbol_search(std::uint64_t, std::string_view name,
                                                     std::optional<code_index::SymbolKind> kind, std::size_t limit) override {
        name_seen = std::string(name);
        kind_seen = kind;
        limit_seen = limit;
        return {{"Parser", code_index::SymbolKind::Struct, "src/lib.rs", 3, "pub struct Parser", std::nullopt},
                {"parse", code_index::SymbolKind::Method, "src/lib.rs", 7, "fn parse(&self)", "Parser"}};
    }

    std::chrono::nanoseconds budget_seen{};
    std::string read_text;
    std::vector<std::string> focus_seen;
    std::size_t budget_tokens_seen = 0;
    std::string name_seen;
    std::optional<code_index::SymbolKind> kind_seen;
    std::size_t limit_seen = 0;

private:
    std::mutex mutex_;
};

class FakeIndex final : public code_index::CodeIndexProvider {
public:
    mivo::Result<std::shared_ptr<code_index::Indexer>, std::string> shared(const std::filesystem::path& root,
                                                                           const std::filesystem::path&) override {
        // A missing root is the one way this fake fails; the test with a nonexistent workspace
        // relies on it.
        if (!std::filesystem::exists(root))
            return mivo::fail(std::string("No such file or directory"));
        return std::shared_ptr<code_index::Indexer>(indexer);
    }
    std::filesystem::path default_cache_dir() override { return "/cache"; }
    // Public and shared by all calls, so a test can read the arguments recorded during the last
    // one.
    std::shared_ptr<FakeIndexer> indexer = std::make_shared<FakeIndexer>();
};

class IndexToolsTest : public ::testing::Test {
protected:
    // The constructor body runs after every member is built, so dir_ already exists here. The file
    // is the one that the fake's update reads.
    IndexToolsTest() { dir_.write("src/lib.rs", "pub struct Parser;"); }
    mivo_testing::TempDir dir_;
    agent_sandbox::PathGuard guard_{dir_.path(), platform::crypto::Uuid::v4(), false};
    std::shared_ptr<FakeIndex> index_ = std::make_shared<FakeIndex>();
    RepoMapTool repo_map_{index_, "/cache"};
    SymbolSearchTool symbols_{index_, "/cache"};
    testing::TestRuntime rt_;
};

TEST_F(IndexToolsTest, RepoMapClampsItsInputAndReportsTheIndex) {
    // Entries that are not strings are dropped without an error, leaving just "api".
    auto map = rt_.call(repo_map_, {{"focus", {1, "api", true}}}, guard_);
    ASSERT_TRUE(map.has_value()) << outcome(map);
    EXPECT_EQ((*map)["index"], (json{{"complete", false}, {"parsed", 3}, {"total", 5}}));
    EXPECT_TRUE((*map)["map"].get<std::string>().ends_with("partial 3/5"));
    EXPECT_EQ(index_->indexer->focus_seen, std::vector<std::string>{"api"});
    EXPECT_EQ(index_->indexer->budget_seen, std::chrono::milliseconds(2500));
    EXPECT_EQ(index_->indexer->read_text, "pub struct Parser;");  // files come through the run's guard

    struct Case {
        json input;
        std::size_t budget;
    };
    // Whole numbers are clamped to 300..8000, so 100 becomes 300 and 10000 becomes 8000. A
    // negative, fractional, textual or absent value counts as not given and yields the default of
    // 3000.
    const Case cases[] = {{{{"budget_tokens", 100}}, 300}, {{{"budget_tokens", 10000}}, 8000}, {{{"budget_tokens", -5}}, 3000},
                          {{{"budget_tokens", 2.5}}, 3000}, {{{"budget_tokens", "800"}}, 3000}, {json::object(), 3000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.dump());
        ASSERT_EQ(outcome(rt_.call(repo_map_, c.input, guard_)), "ok");
        EXPECT_EQ(index_->indexer->budget_tokens_seen, c.budget);
    }
    // Ten entries of 250 characters go over both limits: the first 8 are kept, and the first of
    // them is checked to be cut to 200 characters.
    json ten = json::array();
    for (int i = 0; i < 10; ++i)
        ten.push_back(std::string(250, static_cast<char>('a' + i)));
    ASSERT_EQ(outcome(rt_.call(repo_map_, {{"focus", ten}}, guard_)), "ok");
    ASSERT_EQ(index_->indexer->focus_seen.size(), 8u);
    EXPECT_EQ(index_->indexer->focus_seen[0], std::string(200, 'a'));
    // The wrong container type is an error, unlike wrong entries inside an array; null is treated
    // as if the key were absent.
    EXPECT_EQ(outcome(rt_.call(repo_map_, {{"focus", "src"}}, guard_)), "Validation failed: focus must be an array of strings");
    EXPECT_EQ(outcome(rt_.call(repo_map_, {{"focus", nullptr}}, guard_)), "ok");
}

TEST_F(IndexToolsTest, SymbolSearchReadsNameKindAndLimit) {
    // The name is trimmed and the kind is matched without regard to case.
    auto found = rt_.call(symbols_, {{"name", " Parser "}, {"kind", "Struct"}}, guard_);
    ASSERT_TRUE(found.has_value()) << outcome(found);
    EXPECT_EQ(index_->indexer->name_seen, "Parser");
    EXPECT_EQ(index_->indexer->kind_seen, code_index::SymbolKind::Struct);
    EXPECT_EQ(index_->indexer->limit_seen, 20u);
    EXPECT_EQ((*found)["count"], 2);
    // A hit without a parent still has the key, with an explicit null.
    EXPECT_EQ((*found)["results"][0],
              (json{{"file", "src/lib.rs"}, {"kind", "struct"}, {"line", 3}, {"name", "Parser"}, {"parent", nullptr},
                    {"signature", "pub struct Parser"}}));
    EXPECT_EQ((*found)["results"][1]["parent"], "Parser");

    // 0 is raised to 1 and 500 lowered to 30, but -1 is not clamped to 1: it counts as not given
    // and falls back to 20.
    for (const auto& [limit, want] : {std::pair{json(0), 1u}, std::pair{json(500), 30u}, std::pair{json(-1), 20u}}) {
        ASSERT_EQ(outcome(rt_.call(symbols_, {{"name", "x"}, {"limit", limit}}, guard_)), "ok");
        EXPECT_EQ(index_->indexer->limit_seen, want);
    }
    // "fn" is accepted as another spelling of the function kind.
    ASSERT_EQ(outcome(rt_.call(symbols_, {{"name", "x"}, {"kind", "fn"}}, guard_)), "ok");
    EXPECT_EQ(index_->indexer->kind_seen, code_index::SymbolKind::Function);

    struct Case {
        json input;
        const char* want;
    };
    // A bad kind is refused instead of being dropped, so a search does not silently run without
    // the requested filter.
    const Case cases[] = {
        {{{"name", "  "}}, "Validation failed: name must be a non-empty string"},
        {{{"name", "x"}, {"kind", "module"}}, "Validation failed: unknown kind `module`"},
        {{{"name", "x"}, {"kind", 3}}, "Validation failed: kind must be a string"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome(rt_.call(symbols_, c.input, guard_)), c.want);
}

TEST_F(IndexToolsTest, BothNeedAWorkspaceAndAnIndexThatOpens) {
    // The same input serves both tools: the search needs a name, and the map tool ignores it.
    for (const Tool* tool : {static_cast<const Tool*>(&repo_map_), static_cast<const Tool*>(&symbols_)}) {
        SCOPED_TRACE(tool->name());
        EXPECT_EQ(outcome(rt_.call(*tool, {{"name", "x"}})), "Execution failed: Workspace required");
        // The folder is not created, so opening the index fails and its message appears behind the
        // tool's error code.
        agent_sandbox::PathGuard gone{dir_ / "missing", guard_.workspace_id, false};
        EXPECT_EQ(outcome(rt_.call(*tool, {{"name", "x"}}, gone)),
                  "Execution failed: MIVO_TOOL_NOT_FOUND: No such file or directory");
    }
    // A null provider must give an ordinary error result on a call, not a crash.
    RepoMapTool without(nullptr, {});
    EXPECT_TRUE(outcome(rt_.call(without, json::object(), guard_)).starts_with("Execution failed: MIVO_TOOL_NOT_FOUND: "));
}

// The process's own index behind both tools, on a real tree: the map, the search, a file
// the guard refuses, and a second call that finds everything in place.
TEST(IndexToolsOverTheIndex, MapsAndSearchesARealTree) {
    mivo_testing::TempDir dir;
    // The cache has a folder of its own, which keeps its files out of the mapped tree and its file
    // counts.
    mivo_testing::TempDir cache;
    dir.write("src/lib.rs", "pub struct Parser;\nimpl Parser {\n    pub fn parse(&self) {}\n}\n");
    dir.write("src/main.rs", "fn main() { let p = Parser; p.parse(); }\n");
    dir.write("README.md", "hello\n");
    agent_sandbox::PathGuard guard{dir.path(), platform::crypto::Uuid::v4(), false};
    testing::TestRuntime rt;
    RepoMapTool repo_map{index_provider(), cache.path()};
    SymbolSearchTool symbols{index_provider(), cache.path()};

    auto map = rt.call(repo_map, json::object(), guard);
    ASSERT_TRUE(map.has_value()) << outcome(map);
    // README.md shows up in the layout as the one top-level file but is not among the parsed
    // files, so the total is 2, not 3.
    EXPECT_EQ((*map)["index"], (json{{"complete", true}, {"parsed", 2}, {"total", 2}}));
    const std::string text = (*map)["map"].get<std::string>();
    EXPECT_TRUE(text.starts_with("Repo map (files ranked by importance; symbols shown as signatures)\nLayout:\n"
                                 "  ./ (1 files at the top level)\n  src/ (2 files)\n\nsrc/lib.rs:\n"
                                 "  1: pub struct Parser;\n    3: pub fn parse(&self) {}\n"))
        << text;
    EXPECT_TRUE(text.ends_with("[index: complete files]\n"
                               "Use grep to find usages and read_file to open a file; line numbers are 1-based.\n"));

    // Part of a name is enough to match. The comparison below covers the whole array, so the kind
    // filter must leave the method as the single hit.
    auto found = rt.call(symbols, {{"name", "pars"}, {"kind", "method"}}, guard);
    ASSERT_TRUE(found.has_value()) << outcome(found);
    EXPECT_EQ((*found)["results"], (json::array({{{"file", "src/lib.rs"},
                                                  {"kind", "method"},
                                                  {"line", 3},
                                                  {"name", "parse"},
                                                  {"parent", "Parser"},
                                                  {"signature", "pub fn parse(&self) {}"}}})));
    agent_index::cache::wait_all_saved();  // before the cache folder goes
}

}  // namespace
}  // namespace agent_tools
