/*
 * Adapts the agent_index library to the interfaces that the index tools use. The provider opens
 * the index of a root and wraps it in a handle, which passes updates and queries on and converts
 * kinds, hits and status between the two sets of types. The handle takes no lock itself: callers
 * hold its mutex from the update through the queries.
 */
#include "agent_tools/index_provider.hpp"

#include "agent_index/indexer.hpp"
#include "agent_index/rank.hpp"
#include "agent_index/render.hpp"

namespace agent_tools {
namespace {

// The tools' kinds and the index's are converted by value.
static_assert(static_cast<int>(code_index::SymbolKind::Const) == static_cast<int>(agent_index::SymbolKind::Const));
// The casts in symbol_search carry a kind across by its number in both directions, so the two
// enumerations must keep the same order. The asserts pin three kinds; the order of the others has
// to be kept by hand.
static_assert(static_cast<int>(code_index::SymbolKind::Method) == static_cast<int>(agent_index::SymbolKind::Method));
static_assert(static_cast<int>(code_index::SymbolKind::Interface) ==
              static_cast<int>(agent_index::SymbolKind::Interface));

// One root's index; every handle of a root shares its mutex and entries.
class IndexHandle final : public code_index::Indexer {
public:
    explicit IndexHandle(std::shared_ptr<agent_index::SharedIndexer> shared) : shared_(std::move(shared)) {}

    // This is the mutex of the shared index, not one of the handle, so locking it also holds off
    // users of other handles to the same index.
    std::mutex& mutex() override { return shared_->mutex; }

    code_index::UpdateReport update(std::chrono::nanoseconds budget, const agent_index::SourceReader& reader) override {
        const agent_index::IndexStatus status = shared_->indexer.update(budget, reader);
        return code_index::UpdateReport{status.parsed, status.total, status.complete};
    }

    std::string repo_map(std::uint64_t now_ms, const std::vector<std::string>& focus, std::size_t budget_tokens,
                         const code_index::UpdateReport& report) override {
        // Ranks afresh on each call, so the result reflects the update just made.
        const auto ranked = agent_index::rank::rank(shared_->indexer, now_ms);
        // Rebuilt from the caller's report so that the map is rendered with the status of that
        // same update.
        agent_index::IndexStatus status;
        status.parsed = report.parsed;
        status.total = report.total;
        status.complete = report.complete;
        return agent_index::render::repo_map(ranked, focus, budget_tokens, status);
    }

    std::vector<code_index::SymbolHit> symbol_search(std::uint64_t now_ms, std::string_view name,
                                                     std::optional<code_index::SymbolKind> kind,
                                                     std::size_t limit) override {
        const auto ranked = agent_index::rank::rank(shared_->indexer, now_ms);
        // Stays empty when no kind is given, which passes the absence of a filter on to the
        // search.
        std::optional<agent_index::SymbolKind> index_kind;
        if (kind)
            index_kind = static_cast<agent_index::SymbolKind>(*kind);
        std::vector<code_index::SymbolHit> hits;
        for (auto& hit : agent_index::render::symbol_search(ranked, name, index_kind, limit))
            hits.push_back(code_index::SymbolHit{std::move(hit.name), static_cast<code_index::SymbolKind>(hit.kind),
                                                 std::move(hit.file), hit.line, std::move(hit.signature),
                                                 std::move(hit.parent)});
        return hits;
    }

private:
    std::shared_ptr<agent_index::SharedIndexer> shared_;
};

class Provider final : public code_index::CodeIndexProvider {
public:
    mivo::Result<std::shared_ptr<code_index::Indexer>, std::string> shared(
        const std::filesystem::path& root, const std::filesystem::path& cache_dir) override {
        auto shared = agent_index::shared(root, cache_dir);
        // Names the root in the text, because the error code alone does not tell which workspace
        // failed.
        if (!shared)
            return mivo::fail("cannot index " + root.string() + ": " + shared.error().message());
        // The handle is new on each call but co-owns the index, which therefore lives at least as
        // long as the handle.
        return std::shared_ptr<code_index::Indexer>(std::make_shared<IndexHandle>(std::move(*shared)));
    }

    std::filesystem::path default_cache_dir() override { return agent_index::cache::default_cache_dir(); }
};

}  // namespace

std::shared_ptr<code_index::CodeIndexProvider> index_provider() {
    // Built on the first call, which the language makes safe across threads; later calls share the
    // same object.
    static const auto provider = std::make_shared<Provider>();
    return provider;
}

}  // namespace agent_tools
