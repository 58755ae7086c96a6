/*
 * Scores indexed files by importance with a PageRank-style iteration. A graph is built first: a
 * file that mentions a name points to the files defining it, with weights from mention counts. The
 * ranking then spreads score along those edges, starting from a base that favours recently changed
 * files with symbols and ordinary paths. The result keeps the graph it was computed from, because
 * its file pointers come from there. The overloads taking entries or an indexer just obtain a
 * graph and pass it on.
 */
#include "agent_index/rank.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <string>

#include "platform/text/ascii.hpp"

namespace agent_index::rank {
namespace {

constexpr double kDamping = 0.85;
constexpr int kIterations = 20;
// A name defined in more files than this says little about which one is meant, so build makes no
// edges for it, though its mentions still count in refcount.
constexpr std::size_t kMaxDefiners = 8;
constexpr double kMsPerDay = 86'400'000.0;

template <std::size_t N>
bool any_of(std::string_view word, const std::array<std::string_view, N>& set) {
    return std::find(set.begin(), set.end(), word) != set.end();
}

constexpr std::array<std::string_view, 10> kTestDirs = {"e2e",      "test",     "spec",      "tests",    "specs",
                                                        "mocks",    "fixtures", "testdata",  "__tests__", "__mocks__"};
constexpr std::array<std::string_view, 6> kGeneratedDirs = {"gen",          "vendor",       "generated",
                                                            "third_party",  "node_modules", "__generated__"};
constexpr std::array<std::string_view, 7> kCoreDirs = {"src", "lib", "pkg", "cmd", "app", "internal", "crates"};

}  // namespace

// Multiplies independent adjustments, ignoring ASCII case. "src/foo_test.go" gets 0.3 * 1.15 =
// 0.345, and "vendor/tests/a.go" gets 0.3 * 0.2 = 0.06.
double path_factor(std::string_view path) {
    // The parts below are views into this string, so it has to outlive them.
    const std::string lower = platform::text::ascii_lower(path);
    std::vector<std::string_view> parts;
    std::string_view rest = lower;
    for (;;) {
        const std::size_t slash = rest.find('/');
        // Without a further slash the position is npos and substr takes the whole remainder, so
        // the last part is the file name. Directory names are compared with whole parts: "latest/"
        // does not count as "test".
        parts.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    const std::string_view name = parts.back();
    auto component = [&](const auto& set) {
        return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return any_of(p, set); });
    };
    const bool test = component(kTestDirs) || name.find(".test.") != std::string_view::npos ||
                      name.find(".spec.") != std::string_view::npos || name.ends_with("_test.go") ||
                      name.ends_with("_test.py") || name.ends_with("_test.rs") || name.starts_with("test_");
    double factor = test ? 0.3 : 1.0;
    if (component(kGeneratedDirs) || name.find(".generated.") != std::string_view::npos ||
        name.find(".min.") != std::string_view::npos || name.ends_with(".pb.go") || name.ends_with("_pb2.py") ||
        name.ends_with(".d.ts"))
        factor *= 0.2;
    if (component(kCoreDirs))
        factor *= 1.15;
    return factor;
}

namespace {

// `graph.files` filled in path order.
void build(Graph& graph) {
    const std::vector<const FileEntry*>& files = graph.files;
    const std::size_t n = files.size();
    std::unordered_map<std::string_view, std::vector<std::size_t>> definers;
    for (std::size_t i = 0; i < n; ++i)
        for (const Symbol& symbol : files[i]->symbols) {
            auto& list = definers[symbol.name];
            // Files are visited in ascending order, so looking at the last element is enough to
            // list a file once even when it defines the same name several times, as with
            // overloads.
            if (list.empty() || list.back() != i)
                list.push_back(i);
        }

    graph.edge_start.assign(n + 1, 0);
    graph.out_sum.assign(n, 0.0);
    graph.factor.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Edges of all files lie in one array, and those of file i run from edge_start[i] up to
        // edge_start[i + 1]. The extra last element closes the range of the final file.
        graph.edge_start[i] = graph.edges.size();
        for (const auto& [name, count] : files[i]->refs) {
            graph.refcount[name] += count;
            const auto it = definers.find(name);
            if (it == definers.end() || it->second.size() > kMaxDefiners)
                continue;
            // The logarithm dampens repeated mentions, and the weight is split among the definers:
            // 3 mentions of a name defined in 2 files give ln(4) / 2, about 0.69 to each.
            const double w = std::log(1.0 + static_cast<double>(count)) / static_cast<double>(it->second.size());
            // A file's mentions of its own names add no edge, so it cannot raise its own score. It
            // still counts as a definer in the division above.
            for (std::size_t j : it->second)
                if (j != i) {
                    graph.edges.emplace_back(j, w);
                    graph.out_sum[i] += w;
                }
        }
        graph.factor[i] = path_factor(files[i]->path);
    }
    graph.edge_start[n] = graph.edges.size();
}

}  // namespace

// Stores plain pointers into entries without copying, so the caller must keep entries alive and
// unchanged while the graph or a ranking made from it is in use.
std::shared_ptr<const Graph> graph(const cache::Entries& entries) {
    auto out = std::make_shared<Graph>();
    out->files.reserve(entries.size());
    for (const auto& [path, entry] : entries)
        out->files.push_back(&entry);
    build(*out);
    return out;
}

std::shared_ptr<const Graph> graph(const IndexFiles& entries) {
    auto out = std::make_shared<Graph>();
    out->keep = entries;
    out->files.reserve(entries.size());
    // The pointers are taken from the graph's own copy of the map, so they stay valid for as long
    // as the graph exists.
    for (const auto& [path, entry] : out->keep)
        out->files.push_back(entry.get());
    build(*out);
    return out;
}

Ranked rank(std::shared_ptr<const Graph> graph, std::uint64_t now_ms) {
    const Graph& g = *graph;
    Ranked ranked{graph, {}, g.refcount};
    const std::size_t n = g.files.size();
    if (n == 0)
        return ranked;

    std::vector<double> p(n);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t mtime = g.files[i]->mtime_ms;
        // A modification time in the future counts as age zero; the unsigned subtraction would
        // otherwise wrap to an enormous age.
        const double age = static_cast<double>(mtime > now_ms ? 0 : now_ms - mtime);
        // The bonus decays from 1.5 for a file changed just now to about 1.18 after 14 days, and
        // approaches 1.0 for old files.
        const double recency = 1.0 + 0.5 * std::exp((age / -kMsPerDay) / 14.0);
        const double k = g.files[i]->symbols.empty() ? 0.05 : 1.0;
        p[i] = g.factor[i] * (recency * k);
        sum += p[i];
    }
    if (sum > 0)
        for (double& v : p)
            v /= sum;

    std::vector<double> rank = p;
    std::vector<double> next(n);
    for (int iter = 0; iter < kIterations; ++iter) {
        for (std::size_t j = 0; j < n; ++j)
            next[j] = (1.0 - kDamping) * p[j];
        double dangling = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            // A file with no outgoing weight has nobody to pass its score to, and dividing by its
            // sum would be a division by zero. Its score is collected and shared out by p instead,
            // which keeps the total at 1 apart from rounding.
            if (g.out_sum[i] > 0) {
                for (std::size_t e = g.edge_start[i]; e < g.edge_start[i + 1]; ++e) {
                    const auto& [j, w] = g.edges[e];
                    next[j] += ((rank[i] * kDamping) * w) / g.out_sum[i];
                }
            } else {
                dangling += rank[i];
            }
        }
        for (std::size_t j = 0; j < n; ++j)
            next[j] += p[j] * (kDamping * dangling);
        rank.swap(next);
    }

    ranked.files.reserve(n);
    // The path factor is applied again to the final score, so a test or generated file stays low
    // even when many files refer to it.
    for (std::size_t i = 0; i < n; ++i)
        ranked.files.emplace_back(g.files[i], rank[i] * g.factor[i]);
    std::stable_sort(ranked.files.begin(), ranked.files.end(), [](const auto& a, const auto& b) {
        // Ties keep index (path) order.
        return std::strong_order(a.second, b.second) > 0;
    });
    return ranked;
}

Ranked rank(const cache::Entries& entries, std::uint64_t now_ms) { return rank(graph(entries), now_ms); }

Ranked rank(const IndexFiles& entries, std::uint64_t now_ms) { return rank(graph(entries), now_ms); }

Ranked rank(const Indexer& indexer, std::uint64_t now_ms) { return rank(indexer.graph(), now_ms); }

// A clock set before 1970 gives 0 instead of a huge unsigned number.
std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace agent_index::rank
