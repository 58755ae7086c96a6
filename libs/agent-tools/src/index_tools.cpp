/*
 * Provides the repository map and the symbol search on top of a shared code index. Each execute
 * method checks and bounds its arguments, then sends a task through guarded to the blocking
 * runner. In that task with_index opens the index, locks it, updates it within a time budget and
 * calls a small render function, whose JSON object then gets the index status. A result can thus
 * come from an index that is not yet complete, and the status says so.
 */
#include "agent_tools/index_tools.hpp"

#include <algorithm>

#include "agent_index/model.hpp"
#include "agent_tools/guard_reader.hpp"
#include "lenient_args.hpp"
#include "platform/text/utf8.hpp"

namespace agent_tools {

namespace code_index {

// Parsing is left to the index library and the kind is then carried over by number. An unknown
// word gives an empty result, which the search tool turns into a validation error.
std::optional<SymbolKind> parse_kind(std::string_view text) {
    // The two enumerations list the kinds in the same order.
    const auto kind = agent_index::parse_kind(text);
    if (!kind)
        return std::nullopt;
    return static_cast<SymbolKind>(*kind);
}

// These words are the ones listed in the search schema's `enum`, so a new kind has to be added in
// both places.
std::string_view to_string(SymbolKind kind) {
    switch (kind) {
    case SymbolKind::Function: return "function";
    case SymbolKind::Method: return "method";
    case SymbolKind::Struct: return "struct";
    case SymbolKind::Enum: return "enum";
    case SymbolKind::Trait: return "trait";
    case SymbolKind::Class: return "class";
    case SymbolKind::Interface: return "interface";
    case SymbolKind::Type: return "type";
    case SymbolKind::Const: return "const";
    }
    // Reached only by a number outside the enumeration, which a cast can produce.
    return "function";
}

}  // namespace code_index

namespace index_tools {

nlohmann::json index_status(const code_index::UpdateReport& report) {
    return {{"complete", report.complete}, {"parsed", report.parsed}, {"total", report.total}};
}

}  // namespace index_tools

namespace {

using nlohmann::json;

// Used as it is, without the clamp, so it must stay within 300 to 8000. The schema text names the
// same default.
constexpr std::size_t kDefaultBudgetTokens = 3000;
constexpr std::size_t kMaxFocusWords = 8;
constexpr std::size_t kMaxFocusChars = 200;
constexpr std::size_t kDefaultLimit = 20;
constexpr std::size_t kMaxLimit = 30;

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The index work of one call: open the root's shared index, then under its lock update it
// within the budget, rank and render with `render`.
template <class Render>
mivo::Result<json, ToolError> with_index(code_index::CodeIndexProvider* provider, const agent_sandbox::PathGuard& guard,
                                         const std::filesystem::path& cache_dir, Render render) {
    // The index is optional in a session; without a provider the tool answers with an error
    // instead of reading a null pointer.
    if (provider == nullptr)
        return mivo::fail(ToolError(TaxonomyError::not_found("the code index is not available in this session")));
    auto indexer = provider->shared(guard.root, cache_dir);
    if (!indexer.has_value())
        return mivo::fail(ToolError(TaxonomyError::not_found(std::move(indexer).error())));
    // Held until the result is built, because both the update and the queries use the shared
    // index. Other calls on the same index wait meanwhile. `indexer` is declared first, so it is
    // destroyed after the lock and the mutex outlives its guard.
    std::lock_guard lock((*indexer)->mutex());
    // Source files are read through the guard of this call, so the index gets at them under the
    // same path rules.
    const GuardReader reader(guard);
    const code_index::UpdateReport report = (*indexer)->update(index_tools::kUpdateBudget, reader);
    // The time is taken after the update, so ranking does not use a moment from before it.
    json result = render(**indexer, report, now_ms());
    // `render` must return a JSON object, since adding a named member to an array would throw.
    result["index"] = index_tools::index_status(report);
    return result;
}

// The blocking index task; one that throws ends the call with its text.
template <class Work>
boost::asio::awaitable<ToolOutput> guarded(const ToolCallContext& context, Work work) {
    // Errors that the work returns pass through unchanged; only exceptions are turned into an
    // error here. `context` is a reference, so the caller must keep it alive while awaiting, as
    // both execute methods do.
    try {
        co_return co_await run_blocking(context, std::move(work));
    } catch (const std::exception& e) {
        co_return mivo::fail(ToolError::execution(std::string("index task failed: ") + e.what()));
    }
}

}  // namespace

std::string_view RepoMapTool::description() const {
    return "Returns a compact map of the workspace: the directory layout, then the most important files with their "
           "top-level symbols as signature lines (ranked by how much other code refers to them). Use it first on an "
           "unfamiliar or large repo to find where things live. `focus` takes paths or identifier words to "
           "emphasise. Languages with symbols: Rust, TypeScript/JavaScript, Python, Go. Follow up with grep and "
           "read_file.";
}

// The bounds and the default are repeated from execute and the constants; change them together.
json RepoMapTool::input_schema() const {
    return {{"type", "object"},
            {"additionalProperties", false},
            {"properties",
             {{"focus",
               {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "Paths or identifier words to emphasise"}}},
              {"budget_tokens",
               {{"type", "integer"},
                {"minimum", 300},
                {"maximum", 8000},
                {"description", "Size of the map in tokens (default 3000)"}}}}}};
}

boost::asio::awaitable<ToolOutput> RepoMapTool::execute(json input, std::optional<agent_sandbox::PathGuard> guard,
                                                        ToolCallContext context) const {
    if (!guard)
        co_return mivo::fail(ToolError::execution("Workspace required"));
    const auto budget = args::non_negative_integer(input, "budget_tokens");
    // Out-of-range budgets are pulled in rather than refused: 100 becomes 300 and 20000 becomes
    // 8000.
    const std::size_t budget_tokens =
        budget ? static_cast<std::size_t>(std::clamp<std::uint64_t>(*budget, 300, 8000)) : kDefaultBudgetTokens;
    std::vector<std::string> focus;
    if (input.is_object()) {
        // A null focus counts as not given, while any other value that is not an array is an
        // error.
        if (auto it = input.find("focus"); it != input.end() && !it->is_null()) {
            if (!it->is_array())
                co_return mivo::fail(ToolError::validation("focus must be an array of strings"));
            for (const json& word : *it) {
                // Entries that are not strings are skipped and do not use up one of the 8 places.
                if (!word.is_string())
                    continue;
                // Long words are cut to 200 characters, not refused, which bounds the work and the
                // text passed on.
                focus.emplace_back(platform::text::take_chars(word.get_ref<const std::string&>(), kMaxFocusChars));
                if (focus.size() == kMaxFocusWords)
                    break;
            }
        }
    }
    auto index = index_;
    auto cache_dir = cache_dir_;
    auto workspace = *guard;
    // Copies everything, including the shared pointer to the provider, so the task does not depend
    // on this tool object. The inner lambda may capture by reference because with_index calls it
    // before returning.
    auto work = [index, cache_dir, workspace, focus, budget_tokens] {
        return with_index(index.get(), workspace, cache_dir,
                          [&](code_index::Indexer& indexer, const code_index::UpdateReport& report, std::uint64_t now) {
                              return json{{"map", indexer.repo_map(now, focus, budget_tokens, report)}};
                          });
    };
    co_return co_await guarded(context, std::move(work));
}

// The 30 in this text and in the schema repeats kMaxLimit.
std::string_view SymbolSearchTool::description() const {
    return "Finds where a function, method, struct, enum, trait, class, interface, type or constant is defined, by "
           "name (exact matches first, then prefix, then substring). Returns file, line and signature for up to 30 "
           "definitions. Rust, TypeScript/JavaScript, Python and Go.";
}

json SymbolSearchTool::input_schema() const {
    return {{"type", "object"},
            {"required", {"name"}},
            {"additionalProperties", false},
            {"properties",
             {{"name", {{"type", "string"}, {"minLength", 1}}},
              {"kind",
               {{"type", "string"},
                {"enum", {"function", "method", "struct", "enum", "trait", "class", "interface", "type", "const"}}}},
              {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 30}}}}}};
}

boost::asio::awaitable<ToolOutput> SymbolSearchTool::execute(json input, std::optional<agent_sandbox::PathGuard> guard,
                                                             ToolCallContext context) const {
    if (!guard)
        co_return mivo::fail(ToolError::execution("Workspace required"));
    const auto name_text = args::trimmed_text(input, "name");
    if (!name_text)
        co_return mivo::fail(ToolError::validation("name must be a non-empty string"));
    std::string name(*name_text);
    std::optional<code_index::SymbolKind> kind;
    if (auto it = input.find("kind"); it != input.end() && !it->is_null()) {
        if (!it->is_string())
            co_return mivo::fail(ToolError::validation("kind must be a string"));
        kind = code_index::parse_kind(it->get_ref<const std::string&>());
        // An unknown kind is an error, because dropping it would quietly widen the search to all
        // kinds.
        if (!kind)
            co_return mivo::fail(ToolError::validation("unknown kind `" + it->get<std::string>() + "`"));
    }
    // The clamp turns a limit of 0 into 1 and one of 100 into 30; without a limit, 20 applies.
    const std::size_t limit = std::clamp<std::size_t>(
        static_cast<std::size_t>(args::non_negative_integer(input, "limit").value_or(kDefaultLimit)), 1, kMaxLimit);
    auto index = index_;
    auto cache_dir = cache_dir_;
    auto workspace = *guard;
    auto work = [index, cache_dir, workspace, name, kind, limit] {
        return with_index(index.get(), workspace, cache_dir,
                          [&](code_index::Indexer& indexer, const code_index::UpdateReport&, std::uint64_t now) {
                              // Starts as an explicit array so that a search without hits gives []
                              // and not null.
                              json results = json::array();
                              for (const code_index::SymbolHit& hit : indexer.symbol_search(now, name, kind, limit))
                                  results.push_back({{"file", hit.file},
                                                     {"kind", code_index::to_string(hit.kind)},
                                                     {"line", hit.line},
                                                     {"name", hit.name},
                                                     {"parent", hit.parent ? json(*hit.parent) : json(nullptr)},
                                                     {"signature", hit.signature}});
                              // Taken before `results` is moved into the answer. It counts the
                              // hits returned, after the limit, not all matches in the index.
                              const std::size_t count = results.size();
                              return json{{"count", count}, {"results", std::move(results)}};
                          });
    };
    co_return co_await guarded(context, std::move(work));
}

}  // namespace agent_tools
